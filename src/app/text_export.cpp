#include "app/text_export.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/day_number.h"
#include "params/value_format.h"
#include "platform/regular_file.h"
#include "platform/text_codec.h"

namespace {

constexpr size_t kNameMaxChars = kScaleNameSize - 1;
constexpr size_t kUnitMaxChars = kUnitTextSize - 1;

// A header or data line: appends stop at its capacity. The text that reaches it is cut there,
// never between the two halves of a surrogate pair, and the line then takes nothing more.
class BoundedLine {
public:
    void Append(std::u16string_view text)
    {
        if (full_) {
            return;
        }
        const size_t room = kExportLineMaxChars - text_.size();
        if (text.size() > room) {
            text_.append(CutUtf16(text, room));
            full_ = true;
            return;
        }
        text_.append(text);
    }
    std::u16string Take() { return std::move(text_); }

private:
    std::u16string text_;
    bool full_ = false;
};

std::u16string Field(std::u16string text)
{
    text.resize(CutUtf16(text, kExportFieldMaxChars).size());
    return text;
}

// A text from the device for the header: control characters (C0, DEL, C1) would break its
// tab-separated lines or reach a terminal that shows the file, so each becomes a blank.
std::u16string Printable(std::u16string_view text)
{
    std::u16string out(text);
    for (char16_t& c : out) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            c = u' ';
        }
    }
    return out;
}

} // namespace

Result BuildExportHeader(const DeviceRecordData* device, base::ClockTime at, double localOffset,
                         std::u16string& out)
{
    if (device == nullptr) {
        return E_ACCESSDENIED;
    }
    const int channels = std::clamp(device->channelCount, 0, kMaxChannels);
    BoundedLine line;
    line.Append(u"\n\nData export from \"");
    line.Append(Printable(device->typeName));
    line.Append(u"\", device serial number \"");
    line.Append(Printable(device->serialNumber));
    line.Append(u"\", ");
    line.Append(Field(base::FormatDate(at, localOffset)));
    line.Append(u" - ");
    line.Append(Field(base::FormatTimeMs(at, localOffset)));
    line.Append(u"\nDate \tTime ");
    for (int k = 0; k < channels; ++k) {
        const ChannelParameterBlock& b = device->workingBlocks[static_cast<size_t>(k)];
        std::u16string column = u" \t";
        column += Printable(GetScaleName(b).substr(0, kNameMaxChars));
        column += u" (";
        column += Printable(GetUnitText(b).substr(0, kUnitMaxChars));
        column += u")";
        line.Append(Field(std::move(column)));
    }
    line.Append(u"\n\n");
    out = line.Take();
    return S_OK;
}

Result BuildExportLine(const DeviceRecordData* device, base::ClockTime t, double localOffset,
                       int languageIndex, std::u16string& out)
{
    if (device == nullptr) {
        return E_ACCESSDENIED;
    }
    if (t.unixMs <= 0) {
        return BuildExportHeader(device, base::ClockNow(), localOffset, out);
    }
    const int channels = std::clamp(device->channelCount, 0, kMaxChannels);
    BoundedLine line;
    line.Append(Field(base::FormatDate(t, localOffset)));
    line.Append(u" \t");
    line.Append(Field(base::FormatTimeMs(t, localOffset)));
    for (int k = 0; k < channels; ++k) {
        const ChannelParameterBlock& b = device->workingBlocks[static_cast<size_t>(k)];
        if (!IsValidBlock(b)) {
            continue;
        }
        line.Append(u" \t");
        line.Append(Field(FormatValue(b, b.valueFormat, b.currentValue, languageIndex)));
    }
    line.Append(u"\n");
    out = line.Take();
    return S_OK;
}

std::string EncodeExportText(std::u16string_view text)
{
    std::string bytes;
    bytes.reserve(text.size() + text.size() / 8 + 2);
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c == u'\n') {
            bytes += "\r\n";
        } else if (c <= 0xFF) {
            bytes += static_cast<char>(static_cast<unsigned char>(c));
        } else {
            bytes += '?';
            const bool pair = c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() &&
                              text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000;
            if (pair) {
                ++i;
            }
        }
    }
    return bytes;
}

TextExportFile::~TextExportFile()
{
    Close();
}

Result TextExportFile::Open(const std::string& path)
{
    Close();
    // Whatever is not a regular file (a FIFO, a device, a folder) is refused; a FIFO without a
    // reader refuses the open itself (ENXIO).
    UniqueFd fd = OpenRegularFile(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (!fd.Valid()) {
        return errno == ENXIO ? EINVAL : (errno > 0 ? errno : E_FAIL);
    }
    fd_ = std::move(fd);
    return S_OK;
}

Result TextExportFile::Append(std::u16string_view text)
{
    if (!fd_.Valid()) {
        return E_HANDLE;
    }
    const int fd = fd_.Get();
    const std::string bytes = EncodeExportText(text);
    // A write that stops halfway (disk full) would leave a cut line in the file: the file is
    // then cut back to where this text began, so that it holds whole lines only.
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const off_t start = st.st_size;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (regular && done > 0) {
                // Retried when a signal cut it short; any other failure leaves the cut line,
                // and the export ends on the E_FAIL either way.
                while (::ftruncate(fd, start) != 0 && errno == EINTR) {
                }
            }
            return E_FAIL;
        }
        done += static_cast<size_t>(n);
    }
    if (::fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && st.st_nlink == 0)) {
        return E_FAIL;
    }
    return S_OK;
}

void TextExportFile::Close()
{
    fd_.Reset();
}
