#include "app/settings_store.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QSettings>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) {
            oldConfig_ = old;
        }
        ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    }
    void TearDown() override
    {
        if (oldConfig_) {
            ::setenv("XDG_CONFIG_HOME", oldConfig_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }
    // Writes the settings file as another program or a hand edit would leave it.
    // Each file written gets a time of its own: the settings cache takes a file of the same size
    // and time as unchanged, and two writes can fall within one tick of the clock.
    void WriteIni(const std::string& text)
    {
        fs::create_directories(dir_ + "/Talvor");
        const std::string path = dir_ + "/Talvor/Talvor.ini";
        std::ofstream(path) << text;
        fs::last_write_time(path, fs::last_write_time(path) - std::chrono::seconds(++writes_));
    }
    std::string ReadIni() const
    {
        std::ifstream in(dir_ + "/Talvor/Talvor.ini");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void Store(const QString& key, const QVariant& value)
    {
        QSettings settings(SettingsFilePath(), QSettings::IniFormat);
        settings.setValue(key, value);
    }
    static base::FileDialogHelper PathOf(const std::u16string& text)
    {
        base::FileDialogHelper p;
        EXPECT_EQ(base::SetFullPath(p, text), S_OK);
        return p;
    }
    static ChannelParameterBlock Block(float current, float from, float to)
    {
        ChannelParameterBlock b = ZeroBlock();
        b.currentValue = current;
        b.rangeFrom = from;
        b.rangeTo = to;
        return b;
    }

    TempFolder folder_{"q5-settings"};
    const std::string dir_ = folder_.Path().string();
    int writes_ = 0;
    std::optional<std::string> oldConfig_;
};

TEST_F(SettingsTest, FirstStartKeepsTheCallersDefaults)
{
    EXPECT_EQ(SettingsFilePath().toStdString(), dir_ + "/Talvor/Talvor.ini");
    base::FileDialogHelper p = PathOf(u"/home/u/Documents/Q5_VRKD_P10_2017-03-05.txt");
    EXPECT_EQ(LoadPathSetting(kExportPathSetting, p), kSettingMissing);
    EXPECT_EQ(p.fullPath, u"/home/u/Documents/Q5_VRKD_P10_2017-03-05.txt");
    WindowPlacement w{10, 20, 800, 600};
    EXPECT_EQ(RestoreWindowPosition(w), kSettingMissing);
    EXPECT_EQ(WindowPositionText(w).toStdString(), "10,20,810,620");
    EXPECT_FLOAT_EQ(ReadCalibrationReference(0, 2, Block(12.34f, 0, 100)), 12.3f);
    EXPECT_FALSE(fs::exists(dir_ + "/Talvor")); // reading creates nothing
}

TEST_F(SettingsTest, PathsRoundTripUnderTheirNames)
{
    const std::u16string paths[] = {u"/home/ü/Parameter, neu/set.VRKD", u"/srv/x/export.txt",
                                    u"/home/u/RecordingData_2017-04-12.rec"};
    const char* names[] = {kParameterFilePathSetting, kExportPathSetting,
                           kRecorderDefaultPathSetting};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(SavePathSetting(names[i], PathOf(paths[i])), S_OK);
    }
    for (int i = 0; i < 3; ++i) {
        base::FileDialogHelper p = PathOf(u"/default/name.ext");
        EXPECT_EQ(LoadPathSetting(names[i], p), S_OK);
        EXPECT_EQ(p.fullPath, paths[i]);
        EXPECT_EQ(p.name + p.extension, PathOf(paths[i]).name + PathOf(paths[i]).extension);
    }
    const std::string ini = ReadIni();
    EXPECT_NE(ini.find("[Configuration]"), std::string::npos);
    EXPECT_NE(ini.find("Q5_VRKD_P10.ExportPath=/srv/x/export.txt"), std::string::npos);
}

TEST_F(SettingsTest, PathValuesThatAreNoUsableTextAreIgnored)
{
    WriteIni("[Configuration]\n"
             "ParameterFilePath=@ByteArray(/x/binary.vrkd)\n"
             "RecorderDefaultPath=\n"
             "Q5_VRKD_P10.ExportPath=/x/" +
             std::string(300, 'n') + ".txt\n");
    base::FileDialogHelper p = PathOf(u"/default/name.ext");
    EXPECT_EQ(LoadPathSetting(kParameterFilePathSetting, p), S_OK);
    EXPECT_EQ(p.fullPath, u"/default/name.ext");
    EXPECT_EQ(LoadPathSetting(kRecorderDefaultPathSetting, p), S_OK);
    EXPECT_EQ(p.fullPath, u"/default/name.ext");
    EXPECT_EQ(LoadPathSetting(kExportPathSetting, p), kSettingTooLong);
    EXPECT_EQ(p.fullPath, u"/default/name.ext");

    // An unquoted text with commas, as a hand edit leaves it, is still the text.
    WriteIni("[Configuration]\nParameterFilePath=/x/a,b.vrkd\n");
    EXPECT_EQ(LoadPathSetting(kParameterFilePathSetting, p), S_OK);
    EXPECT_EQ(p.fullPath, u"/x/a,b.vrkd");
}

TEST_F(SettingsTest, WindowPositionTexts)
{
    const struct {
        const char* text;
        WindowPlacement expected; // from the current rectangle 10, 20, 640 × 480
    } cases[] = {
        {"100", {10, 20, 640, 480}},
        {"100,50", {100, 20, 640, 480}},
        {"100,50,900", {100, 50, 640, 480}},
        {"100,50,900,650", {100, 50, 800, 600}},
        {"100,50,900,650,7", {100, 50, 800, 600}},
        {" -20 ,x5,  300abc,+200", {-20, 0, 320, 200}},
        {",,,", {0, 0, 0, 0}},
        {"99999999999,-99999999999,0,0", {INT32_MAX, INT32_MIN, INT32_MIN + 1, INT32_MAX}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Store("WindowPositions/Parvel.MainWindow", QString::fromLatin1(c.text));
        WindowPlacement w{10, 20, 640, 480};
        EXPECT_EQ(RestoreWindowPosition(w), S_OK);
        EXPECT_EQ(w.left, c.expected.left);
        EXPECT_EQ(w.top, c.expected.top);
        EXPECT_EQ(w.width, c.expected.width);
        EXPECT_EQ(w.height, c.expected.height);
    }
    // An unquoted hand-written text is read the same way.
    WriteIni("[WindowPositions]\nParvel.MainWindow=100,50,900,650\n");
    WindowPlacement w{10, 20, 640, 480};
    EXPECT_EQ(RestoreWindowPosition(w), S_OK);
    EXPECT_EQ(WindowPositionText(w).toStdString(), "100,50,900,650");
    // A value that is no text leaves the window where it is.
    Store("WindowPositions/Parvel.MainWindow", QByteArray("100,50,900,650"));
    w = {10, 20, 640, 480};
    EXPECT_EQ(RestoreWindowPosition(w), S_OK);
    EXPECT_EQ(WindowPositionText(w).toStdString(), "10,20,650,500");
}

TEST_F(SettingsTest, WindowPositionIsSavedOnlyForANormalWindow)
{
    EXPECT_EQ(SaveWindowPosition({100, 50, 800, 600}), S_OK);
    EXPECT_NE(ReadIni().find("[WindowPositions]"), std::string::npos);
    WindowPlacement maximised{0, 0, 1920, 1080};
    maximised.maximized = true;
    EXPECT_EQ(SaveWindowPosition(maximised), S_FALSE);
    WindowPlacement minimised{5, 5, 10, 10};
    minimised.minimized = true;
    EXPECT_EQ(SaveWindowPosition(minimised), S_FALSE);
    WindowPlacement w;
    EXPECT_EQ(RestoreWindowPosition(w), S_OK);
    EXPECT_EQ(WindowPositionText(w).toStdString(), "100,50,900,650");
}

TEST_F(SettingsTest, CalibrationReferenceBytesAndRange)
{
    Store("Configuration/CalibrationRef_0", QByteArray("\x00\x00\x28\x42", 4));
    const ChannelParameterBlock block = Block(7.77f, 0, 100);
    EXPECT_FLOAT_EQ(ReadCalibrationReference(0, 2, block), 42.0f);
    // The stored value is limited to the range; the lower end wins for an inverted range.
    EXPECT_FLOAT_EQ(ReadCalibrationReference(0, 2, Block(0, 50, 100)), 50.0f);
    EXPECT_FLOAT_EQ(ReadCalibrationReference(0, 2, Block(0, 0, 40)), 40.0f);
    EXPECT_FLOAT_EQ(ReadCalibrationReference(0, 2, Block(0, 100, 0)), 100.0f);
    // Outside the device's channels nothing is read.
    EXPECT_EQ(ReadCalibrationReference(2, 2, block), 0.0f);
    EXPECT_EQ(ReadCalibrationReference(-1, 2, block), 0.0f);

    const struct {
        QVariant stored;
        const char* what;
    } unusable[] = {
        {QString("42"), "a text"},
        {QByteArray("\x00\x00", 2), "two bytes"},
        {QByteArray("\x00\x00\x28\x42\x00", 5), "five bytes"},
        {QByteArray("\x00\x00\xc0\x7f", 4), "NaN"},
        {QByteArray("\x00\x00\x00\x00", 4), "zero"},
    };
    for (const auto& c : unusable) {
        Store("Configuration/CalibrationRef_1", c.stored);
        // The default is the current value to one decimal, towards zero for negative values.
        EXPECT_FLOAT_EQ(ReadCalibrationReference(1, 2, Block(12.37f, -100, 100)), 12.4f) << c.what;
        EXPECT_FLOAT_EQ(ReadCalibrationReference(1, 2, Block(-12.36f, -100, 100)), -12.3f)
            << c.what;
    }
}

TEST_F(SettingsTest, CalibrationReferenceIsSavedAsFourBytes)
{
    EXPECT_EQ(SaveCalibrationReference(1, 2, 12.5f), S_OK);
    QSettings settings(SettingsFilePath(), QSettings::IniFormat);
    const QVariant stored = settings.value("Configuration/CalibrationRef_1");
    EXPECT_EQ(stored.typeId(), QMetaType::QByteArray);
    EXPECT_EQ(stored.toByteArray(), QByteArray("\x00\x00\x48\x41", 4));
    EXPECT_EQ(LoadCalibrationReference(1), 12.5f);

    EXPECT_EQ(SaveCalibrationReference(0, 2, 0.0f), S_FALSE);
    EXPECT_EQ(LoadCalibrationReference(0), std::nullopt);
    EXPECT_EQ(SaveCalibrationReference(2, 2, 1.0f), E_INVALIDARG);
    EXPECT_EQ(SaveCalibrationReference(-1, 2, 1.0f), E_INVALIDARG);
}

TEST_F(SettingsTest, ExcludedPortsAreReadAsTheTextWritten)
{
    EXPECT_TRUE(LoadExcludedPortsSetting().isEmpty());
    // As a hand edit leaves it: unquoted with ';' and ',' (a list to QSettings), and quoted.
    const std::vector<std::pair<std::string, QString>> cases = {
        {"ExcludedPorts=/dev/ttyACM*; /dev/ttyS[0-3]",
         QStringLiteral("/dev/ttyACM*; /dev/ttyS[0-3]")},
        {"ExcludedPorts=/dev/ttyUSB{1,2}", QStringLiteral("/dev/ttyUSB{1,2}")},
        {"ExcludedPorts=\"/dev/serial/by-id/*GPS*;/dev/ttyACM0\"",
         QStringLiteral("/dev/serial/by-id/*GPS*;/dev/ttyACM0")},
    };
    for (const auto& [line, text] : cases) {
        SCOPED_TRACE(line);
        WriteIni("[Configuration]\n" + line + "\n");
        EXPECT_EQ(LoadExcludedPortsSetting(), text);
    }
}

TEST_F(SettingsTest, MainWindowLanguageIsReadAsText)
{
    EXPECT_TRUE(LoadMainWindowLanguageSetting().isEmpty());
    WriteIni("[Configuration]\nMainWindowLanguage=en\n");
    EXPECT_EQ(LoadMainWindowLanguageSetting(), QStringLiteral("en"));
    QSettings(SettingsFilePath(), QSettings::IniFormat)
        .setValue(QStringLiteral("Configuration/MainWindowLanguage"), QByteArray("en", 2));
    EXPECT_TRUE(LoadMainWindowLanguageSetting().isEmpty()); // not a text
}

// Guards against a setting that makes the recorder's recovery file lag further behind.
TEST_F(SettingsTest, RecoveryFlushOnlyShortensTheGivenPeriod)
{
    using std::chrono::milliseconds;
    EXPECT_EQ(LoadRecoveryFlushSetting(milliseconds(30000)), milliseconds(30000)); // none
    const struct {
        const char* text;
        milliseconds flush;
    } cases[] = {
        {"200", milliseconds(200)},  {"50", milliseconds(50)},       {"49", milliseconds(30000)},
        {"-5", milliseconds(30000)}, {"90000", milliseconds(30000)}, {"soon", milliseconds(30000)},
    };
    for (const auto& c : cases) {
        WriteIni(std::string("[Configuration]\nRecorderRecoveryFlushMs=") + c.text + "\n");
        EXPECT_EQ(LoadRecoveryFlushSetting(milliseconds(30000)), c.flush) << c.text;
    }
}

TEST_F(SettingsTest, UnwritableSettingsFolderFails)
{
    // A file where the settings folder belongs: nothing can be written there.
    std::ofstream(dir_ + "/Talvor") << "not a folder";
    EXPECT_EQ(SavePathSetting(kParameterFilePathSetting, PathOf(u"/x/y.vrkd")), E_FAIL);
    EXPECT_EQ(SaveWindowPosition({1, 2, 3, 4}), E_FAIL);
    EXPECT_EQ(SaveCalibrationReference(0, 1, 3.0f), E_FAIL);
}

// The remote ports as QSettings writes them and as a hand edit leaves them.
TEST_F(SettingsTest, RemotePortsTextIsReadWholeWhenQuotedOrWrittenBySettings)
{
    EXPECT_EQ(LoadRemotePortsText(), QString());
    Store(QStringLiteral("Configuration/RemotePorts"),
          QStringLiteral("rfc2217://a:2000;tcp://b:2001"));
    EXPECT_EQ(LoadRemotePortsText(), QStringLiteral("rfc2217://a:2000;tcp://b:2001"));

    WriteIni("[Configuration]\nRemotePorts=\"rfc2217://a:2000;tcp://b:2001\"\n");
    EXPECT_EQ(LoadRemotePortsText(), QStringLiteral("rfc2217://a:2000;tcp://b:2001"));
    WriteIni("[Configuration]\nRemotePorts=rfc2217://a:2000\n");
    EXPECT_EQ(LoadRemotePortsText(), QStringLiteral("rfc2217://a:2000"));
    WriteIni("[Configuration]\nRemotePorts=@ByteArray(tcp://a:1)\n");
    EXPECT_EQ(LoadRemotePortsText(), QString()) << "not a text";
}

} // namespace

// Guards against a stored rectangle used as it stands: a huge one made the window grow without
// end, an off-screen one hid it.
TEST(WindowPlacementClamp, FitsTheAvailableArea)
{
    const QRect area(0, 0, 1280, 1000); // a panel may take the rest of a 1024-pixel screen
    const QSize minimum(540, 530);
    struct Case {
        WindowPlacement in;
        WindowPlacement out;
    } cases[] = {
        {{0, 0, 2147483647, 2147483647}, {0, 0, 1280, 1000}},
        {{100, 50, 800, 600}, {100, 50, 800, 600}},         // fits: unchanged
        {{5000, -3000, 800, 600}, {480, 0, 800, 600}},      // off-screen: moved in
        {{-2147483647, 900, 800, 600}, {0, 400, 800, 600}}, // partly outside: moved in
        {{1200, 900, 100, 80}, {740, 470, 540, 530}},       // below the minimum: raised
        {{10, 10, -50, 0}, {10, 10, 540, 530}},             // no size: the minimum
    };
    for (const Case& c : cases) {
        WindowPlacement p = c.in;
        ClampWindowPlacement(p, area, minimum);
        EXPECT_EQ((std::array{p.left, p.top, p.width, p.height}),
                  (std::array{c.out.left, c.out.top, c.out.width, c.out.height}))
            << c.in.left << "," << c.in.top << " " << c.in.width << "x" << c.in.height;
    }
    // A screen smaller than the minimum: the screen wins.
    WindowPlacement small{0, 0, 900, 900};
    ClampWindowPlacement(small, QRect(100, 0, 400, 300), minimum);
    EXPECT_EQ((std::array{small.left, small.top, small.width, small.height}),
              (std::array{100, 0, 400, 300}));
}
