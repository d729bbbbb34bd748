#include "app/settings_store.h"

#include "platform/byte_order.h"

#include <QByteArray>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QVariant>
#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr const char* kConfigurationGroup = "Configuration";
constexpr const char* kWindowPositionsGroup = "WindowPositions";

QString CalibrationValueName(int channelIndex)
{
    return QStringLiteral("CalibrationRef_%1").arg(channelIndex);
}

// A text value as the INI file holds it. QSettings reads an unquoted text with commas as a list;
// that is still the text that was written, so it is joined again.
std::optional<QString> TextValue(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::QString: return value.toString();
    case QMetaType::QStringList: return value.toStringList().join(QLatin1Char(','));
    default: return std::nullopt;
    }
}

std::optional<QVariant> ReadValue(const char* group, const QString& name)
{
    QSettings settings(SettingsFilePath(), QSettings::IniFormat);
    settings.beginGroup(QString::fromLatin1(group));
    if (!settings.contains(name)) {
        return std::nullopt;
    }
    return settings.value(name);
}

Result WriteValue(const char* group, const QString& name, const QVariant& value)
{
    QSettings settings(SettingsFilePath(), QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        return E_FAIL; // a file that could not be read is not written over
    }
    settings.beginGroup(QString::fromLatin1(group));
    settings.setValue(name, value);
    settings.endGroup();
    settings.sync();
    return settings.status() == QSettings::NoError ? S_OK : E_FAIL;
}

// wcstol's reading of a number, clamped to 32 bits.
int32_t ReadLong(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    int64_t value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        value = std::min<int64_t>(value * 10 + (text[i].unicode() - u'0'),
                                  int64_t{std::numeric_limits<int32_t>::max()} + 1);
    }
    value = negative ? -value : value;
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

int32_t Clamped(int64_t v)
{
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

} // namespace

QString SettingsFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Talvor/Talvor.ini");
}

Result SavePathSetting(const QString& name, const base::FileDialogHelper& p)
{
    return WriteValue(kConfigurationGroup, name, QString::fromStdU16String(p.fullPath));
}

Result LoadPathSetting(const QString& name, base::FileDialogHelper& p)
{
    const std::optional<QVariant> value = ReadValue(kConfigurationGroup, name);
    if (!value) {
        return kSettingMissing;
    }
    const std::optional<QString> text = TextValue(*value);
    if (!text || text->isEmpty()) {
        return S_OK;
    }
    if (static_cast<size_t>(text->size()) > base::FileDialogHelper::kMaxPath) {
        return kSettingTooLong;
    }
    return base::SetFullPath(p, text->toStdU16String());
}

// The value of `name` in `group` as the file's line has it, unquoted values only. QSettings
// ends an unquoted value at a ';' (a comment to it), which would cut a hand-written list after
// its first pattern.
static std::optional<QString> UnquotedIniValue(const char* group, const char* name)
{
    QFile file(SettingsFilePath());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return std::nullopt;
    }
    const QString header = QStringLiteral("[%1]").arg(QString::fromLatin1(group));
    bool inGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inGroup = line == header;
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (!inGroup || equals < 0 || line.left(equals).trimmed() != QLatin1String(name)) {
            continue;
        }
        const QString value = line.mid(equals + 1).trimmed();
        if (value.startsWith(QLatin1Char('"'))) {
            return std::nullopt; // quoted: QSettings reads it whole
        }
        return value;
    }
    return std::nullopt;
}

QString LoadExcludedPortsSetting()
{
    if (std::optional<QString> raw = UnquotedIniValue(kConfigurationGroup, kExcludedPortsSetting)) {
        return *raw;
    }
    const std::optional<QVariant> value =
        ReadValue(kConfigurationGroup, QString::fromLatin1(kExcludedPortsSetting));
    if (!value) {
        return {};
    }
    return TextValue(*value).value_or(QString());
}

QString LoadMainWindowLanguageSetting()
{
    const std::optional<QVariant> value =
        ReadValue(kConfigurationGroup, QString::fromLatin1(kMainWindowLanguageSetting));
    if (!value) {
        return {};
    }
    return TextValue(*value).value_or(QString());
}

std::chrono::milliseconds LoadRecoveryFlushSetting(std::chrono::milliseconds longest)
{
    const std::optional<QVariant> value =
        ReadValue(kConfigurationGroup, QString::fromLatin1(kRecorderRecoveryFlushSetting));
    bool given = false;
    const int ms = value ? value->toInt(&given) : 0;
    if (given && ms >= 50 && std::chrono::milliseconds(ms) < longest) {
        return std::chrono::milliseconds(ms);
    }
    return longest;
}

QString WindowPositionText(const WindowPlacement& p)
{
    return QStringLiteral("%1,%2,%3,%4")
        .arg(p.left)
        .arg(p.top)
        .arg(Clamped(int64_t{p.left} + p.width))
        .arg(Clamped(int64_t{p.top} + p.height));
}

void ApplyWindowPositionText(QStringView text, WindowPlacement& p)
{
    qsizetype commas[3] = {-1, -1, -1};
    int count = 0;
    for (qsizetype i = 0; i < text.size() && count < 3; ++i) {
        if (text[i] == u',') {
            commas[count++] = i;
        }
    }
    if (count == 0) {
        return;
    }
    const int32_t first = ReadLong(text);
    if (count == 1) {
        p.left = first;
        return;
    }
    const int32_t second = ReadLong(text.mid(commas[0] + 1));
    p.left = first;
    p.top = second;
    if (count == 3) {
        const int32_t third = ReadLong(text.mid(commas[1] + 1));
        const int32_t fourth = ReadLong(text.mid(commas[2] + 1));
        p.width = Clamped(int64_t{third} - p.left);
        p.height = Clamped(int64_t{fourth} - p.top);
    }
}

Result SaveWindowPosition(const WindowPlacement& p)
{
    if (p.minimized || p.maximized) {
        return S_FALSE;
    }
    return WriteValue(kWindowPositionsGroup, QString::fromLatin1(kMainWindowPositionSetting),
                      WindowPositionText(p));
}

Result RestoreWindowPosition(WindowPlacement& p)
{
    const std::optional<QVariant> value =
        ReadValue(kWindowPositionsGroup, QString::fromLatin1(kMainWindowPositionSetting));
    if (!value) {
        return kSettingMissing;
    }
    if (const std::optional<QString> text = TextValue(*value)) {
        ApplyWindowPositionText(*text, p);
    }
    return S_OK;
}

void ClampWindowPlacement(WindowPlacement& p, const QRect& available, const QSize& minimum)
{
    if (available.isEmpty()) {
        return;
    }
    auto fit = [](int32_t& origin, int32_t& size, int areaOrigin, int areaSize, int least) {
        least = std::min(least, areaSize);
        size = size <= 0 ? least : std::clamp(size, least, areaSize);
        const int64_t last = int64_t{areaOrigin} + areaSize - size; // last origin that fits
        origin = static_cast<int32_t>(std::clamp<int64_t>(origin, areaOrigin, last));
    };
    fit(p.left, p.width, available.left(), available.width(), minimum.width());
    fit(p.top, p.height, available.top(), available.height(), minimum.height());
}

std::optional<float> LoadCalibrationReference(int channelIndex)
{
    const std::optional<QVariant> value =
        ReadValue(kConfigurationGroup, CalibrationValueName(channelIndex));
    if (!value || value->typeId() != QMetaType::QByteArray) {
        return std::nullopt;
    }
    const QByteArray bytes = value->toByteArray();
    if (bytes.size() != 4) {
        return std::nullopt;
    }
    const float r = LoadF32(reinterpret_cast<const uint8_t*>(bytes.constData()));
    if (!std::isfinite(r)) {
        return std::nullopt;
    }
    return r;
}

float ReadCalibrationReference(int channelIndex, int channelCount,
                               const ChannelParameterBlock& block)
{
    if (channelIndex < 0 || channelIndex >= channelCount) {
        return 0.0f;
    }
    const float fallback =
        static_cast<float>(std::trunc(static_cast<double>(block.currentValue) * 10.0 + 0.5) / 10.0);
    const std::optional<float> stored = LoadCalibrationReference(channelIndex);
    if (!stored) {
        return fallback;
    }
    float r = *stored;
    if (std::min(r, block.rangeTo) < block.rangeFrom) {
        r = block.rangeFrom;
    } else if (r > block.rangeTo) {
        r = block.rangeTo;
    }
    return r == 0.0f ? fallback : r;
}

Result SaveCalibrationReference(int channelIndex, int channelCount, float reference)
{
    if (channelIndex < 0 || channelIndex >= channelCount) {
        return E_INVALIDARG;
    }
    if (reference == 0.0f) {
        return S_FALSE;
    }
    uint8_t bytes[4];
    StoreF32(bytes, reference);
    return WriteValue(kConfigurationGroup, CalibrationValueName(channelIndex),
                      QByteArray(reinterpret_cast<const char*>(bytes), 4));
}

QString LoadRemotePortsText()
{
    const std::optional<QVariant> value =
        ReadValue(kConfigurationGroup, QString::fromLatin1(kRemotePortsSetting));
    if (!value) {
        return {};
    }
    return TextValue(*value).value_or(QString());
}
