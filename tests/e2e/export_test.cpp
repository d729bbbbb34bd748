/*
 * Drives the export command of the real main window against a simulated two-channel device and
 * checks the bytes that reach the file. A test first brings the device to known readings and then
 * sets the dialog's answer, which must be in place before the command asks for a path. The same
 * command starts and ends an export, so the check mark tells the two states apart. Data lines are
 * written per panel tick, which is why events are pumped between the two calls.
 */
#include "e2e_fixture.h"

#include <QAction>
#include <QRegularExpression>
#include <QSettings>

#include "app/settings_store.h"
#include <fstream>
#include <sstream>

#include "platform/sound.h"

using namespace main_ids;
using e2e::Pump;
using e2e::WaitUntil;

namespace {

class Export : public e2e::ProgramTest {
protected:
    // The readings are set before the window opens and are chosen to match kDataLine: 2.5 prints
    // as 2,500 and 12 as 12,000 under the German locale.
    void StartDevice()
    {
        sim::SimulatedLine& line = AddDirectLine(2, "export");
        line.Device(kDirectAddress)->SetMeasuredValue(0, 2.5f);
        line.Device(kDirectAddress)->SetMeasuredValue(1, 12.0f);
        Open();
        ASSERT_TRUE(WaitForPanel());
        ASSERT_TRUE(
            WaitUntil([&] { return Text(kValue + 1) == QStringLiteral("12,000 mA"); }, 2000));
    }
    void ChooseExportPath(const std::filesystem::path& path)
    {
        // The path is captured by value because the runner stays installed after this method has
        // returned.
        SetFileDialogRunner([path](const FileDialogSettings&) -> std::optional<QString> {
            return QString::fromStdString(path.string());
        });
    }
    bool Checked() { return Dialog().MenuAction(kExport)->isChecked(); }
};

std::string ReadAll(const std::filesystem::path& path)
{
    // Binary mode keeps the CR LF pairs that the patterns look for. A file that cannot be opened
    // gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Left without anchors because the test splits the text at it. The leading blank line belongs to
// the header, so it is not counted as a data line.
const QRegularExpression kHeader(QStringLiteral(
    "\\r\\n\\r\\nData export from \"Q5-VRKD-UV-P10\", device serial number "
    "\"20150304-000000-0001\", \\d{4}-\\d\\d-\\d\\d - \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\r\\n"
    "Date \\tTime  \\tVoltage \\(V\\) \\tCurrent \\(mA\\)\\r\\n\\r\\n"));
// Lines are split at LF alone, so the CR is still at the end and has to be matched.
const QRegularExpression kDataLine(QStringLiteral(
    "^\\d{4}-\\d\\d-\\d\\d \\t\\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\t2,500 \\t12,000\\r$"));

} // namespace

TEST_F(Export, WritesHeaderAndDataLinesAndAppendsAcrossExports)
{
    StartDevice();
    const std::filesystem::path file = root_ / "home" / "Documents" / "values.txt";
    {
        // The temporary stream closes at the end of this statement, so the six bytes are on disk
        // before the export opens the file.
        std::ofstream(file, std::ios::binary) << "kept\r\n";
    }
    ChooseExportPath(root_ / "home" / "Documents" / "values.csv"); // the extension is forced
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(Window().Command(kExport), S_OK);
        EXPECT_TRUE(Checked());
        Pump(300);
        ASSERT_EQ(Window().Command(kExport), S_OK);
        EXPECT_FALSE(Checked());
    }
    const QString text = QString::fromLatin1(ReadAll(file));
    ASSERT_TRUE(text.startsWith(QStringLiteral("kept\r\n")));
    const QStringList blocks = text.mid(6).split(kHeader);
    // "" before the first header, then the data lines of each run.
    ASSERT_EQ(blocks.size(), 3) << text.toStdString();
    EXPECT_TRUE(blocks[0].isEmpty());
    for (int run = 1; run <= 2; ++run) {
        QStringList lines = blocks[run].split(QLatin1Char('\n'));
        ASSERT_TRUE(lines.last().isEmpty()); // every line ends with CR LF
        lines.removeLast();
        // Two channels: two lines per panel tick, about 7 ticks in 300 ms.
        EXPECT_GE(lines.size(), 4);
        // An odd count would mean a tick that wrote only one of its two channels.
        EXPECT_EQ(lines.size() % 2, 0);
        for (const QString& line : lines) {
            EXPECT_TRUE(kDataLine.match(line).hasMatch()) << line.toStdString();
        }
    }
    QSettings settings(SettingsFilePath(), QSettings::IniFormat);
    // The setting holds the path with the forced extension, not the .csv name given by the dialog.
    EXPECT_EQ(settings.value(QStringLiteral("Configuration/Q5_VRKD_P10.ExportPath")).toString(),
              QString::fromStdString(file.string()));
}

// Guards against a full disk silently swallowing the exported data.
TEST_F(Export, WriteErrorEndsExportWithFailureTone)
{
    StartDevice();
    const std::filesystem::path link = root_ / "full.txt";
    // On Linux /dev/full can be opened, but writing to it reports a full disk. The link gives it a
    // .txt name that the forced extension leaves alone.
    std::filesystem::create_symlink("/dev/full", link);
    ChooseExportPath(link);
    ScopedToneRecorder tones;
    Window().Command(kExport); // the header already fails
    Pump(100);
    EXPECT_FALSE(Window().IsExporting());
    EXPECT_FALSE(Checked());
    EXPECT_EQ(tones.Tones(), std::vector<Tone>{Tone::Failure});
}

// Guards against data written into a file that was deleted meanwhile.
TEST_F(Export, RemovedFileEndsExport)
{
    StartDevice();
    const std::filesystem::path file = root_ / "gone.txt";
    ChooseExportPath(file);
    ScopedToneRecorder tones;
    ASSERT_EQ(Window().Command(kExport), S_OK);
    Pump(100);
    EXPECT_TRUE(Window().IsExporting());
    // Linux lets an open file be written after its name is gone, so a write error alone would not
    // end this export.
    std::filesystem::remove(file);
    ASSERT_TRUE(WaitUntil([&] { return !Window().IsExporting(); }, 1000));
    EXPECT_FALSE(Checked());
    EXPECT_EQ(tones.Tones(), std::vector<Tone>{Tone::Failure});
}

TEST_F(Export, OpenFailureKeepsPathAndCheckMark)
{
    StartDevice();
    const base::FileDialogHelper before = Window().ExportPath();
    ChooseExportPath(root_ / "missing" / "folder" / "x.txt");
    // The save dialog creates missing folders: make the folder a file instead.
    std::ofstream(root_ / "missing", std::ios::binary) << "file";
    const Result r = Window().Command(kExport);
    EXPECT_NE(r, S_OK);
    EXPECT_FALSE(Checked());
    EXPECT_EQ(Window().ExportPath().fullPath, before.fullPath);
}
