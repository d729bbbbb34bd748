/*
 * Carries out the command line's journal commands: showing a history, undoing, backing up,
 * comparing, restoring and applying a parameter file. JournalCommand picks the handler, which
 * parses its arguments, opens the journal if it needs it, reads the device and then prints or
 * writes. The handlers share one journal, held in openJournal, which has to be opened before a
 * handler uses it and is flushed a last time at exit. Handlers answer an exit status, and writes
 * to devices run inside an ActionScope that names the command. History output is built as text in
 * memory by reader classes and written out in large pieces.
 */
#include "tools/cli_journal.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <unistd.h>

#include "device/device_transactions.h"
#include "device/parameter_file.h"
#include "journal/history_text.h"
#include "journal/parameter_compare.h"
#include "params/block_fields.h"
#include "platform/result.h"
#include "platform/text_codec.h"
#include "tools/cli_session.h"

namespace cli {

namespace {

using journal::ActionScope;
using journal::ChannelDifference;
using journal::CompareSets;
using journal::DeviceJournal;
using journal::ParameterSet;
using journal::ParseTime;
using journal::RowFields;
using journal::SetBlocks;
using journal::UtcText;
using journal::WriteChannels;

// Null until OpenJournal succeeds. It is declared before flushAtExit because statics of one file
// are destroyed in reverse order, so the flush still finds the journal alive.
std::unique_ptr<DeviceJournal> openJournal;

// At the end of the program (before the journal closes): what a busy journal still keeps in
// memory gets a few more chances to be written, and is named on stderr if it cannot be.
struct FlushAtExit {
    ~FlushAtExit()
    {
        // Null when the command never opened a journal, or could not.
        if (!openJournal)
            return;
        const auto flush = [](journal::Journal& j) { return j.Flush(); };
        // The loop ends at the first flush that reports success, or after ten tries. The body is
        // empty because the condition does the work.
        for (int attempt = 0; attempt < 10 && !openJournal->With(flush); ++attempt) {
        }
        const size_t kept = openJournal->With([](journal::Journal& j) { return j.KeptInMemory(); });
        if (kept > 0)
            std::fprintf(stderr,
                         "q5vrkd-cli: journal: %zu records were not written (the journal stayed "
                         "busy)\n",
                         kept);
    }
} flushAtExit;

// The exit status of diff when something differs, as diff(1) has it; trouble is 2 there.
constexpr int kDiffers = 1;
constexpr int kDiffTrouble = 2;

// Printable ASCII, as most names and values are: shown as it is. Every byte is looked at
// without a branch (a history asks this three times a row).
bool IsPlain(std::string_view text)
{
    // Subtracting 0x20 as unsigned turns the range check into one comparison. 0x20 gives 0 and
    // 0x7E gives 0x5E, both inside; 0x7F gives 0x5F, and 0x1F wraps to a huge number, both
    // outside. Bytes of 0x80 and up are outside too, so any non-ASCII UTF-8 text is not plain. An
    // empty text is.
    unsigned outside = 0;
    for (const char c : text)
        outside |= static_cast<unsigned>(static_cast<unsigned char>(c) - 0x20u >= 0x5Fu);
    return outside == 0;
}

// A text from a device, a file or the journal, safe for the terminal, appended to out.
void AppendShown(std::string& out, std::string_view utf8)
{
    // Plain text skips the decoding; anything else is decoded and passed through TerminalText, so
    // control characters from a device or file do not reach the terminal by way of the plain
    // branch.
    if (IsPlain(utf8))
        out += utf8;
    else
        out += TerminalText(FromUtf8(utf8));
}

std::string Shown(const std::string& utf8)
{
    std::string out;
    AppendShown(out, utf8);
    return out;
}

// A text as a JSON string, appended to out.
void AppendJson(std::string& out, std::string_view text)
{
    out += '"';
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
        // character below 0x20. The cast prevents that.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", u);
            out += escaped;
        } else {
            // Bytes of 0x80 and up are copied unchanged, so the result is valid UTF-8 only if the
            // text was.
            out += c;
        }
    }
    out += '"';
}

std::string Json(const std::string& text)
{
    std::string out;
    AppendJson(out, text);
    return out;
}

// The command's arguments: positional ones, flags, and options with a value ("--to T" or
// "--to=T"). Answers an exit status for an unknown option or a missing value, else 0.
struct Arguments {
    // In the order given, without the command's own name.
    std::vector<std::string> positional;
    // Names are kept with their leading dashes, here and in values, so lookups spell them as
    // "--json".
    std::set<std::string> flags;
    // An option given twice keeps its last value.
    std::map<std::string, std::string> values;

    bool Has(const std::string& name) const { return flags.count(name) || values.count(name); }
    // Answers an empty text both for an absent option and for one given as "--to="; Has tells the
    // two apart.
    std::string Value(const std::string& name) const
    {
        const auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    }
};

// Fills parsed as it goes, so after a nonzero status it may hold part of the arguments. The
// handlers return at once in that case.
int ParseArguments(const std::string& command, const std::vector<std::string>& args,
                   const std::set<std::string>& flagNames, const std::set<std::string>& valueNames,
                   Arguments& parsed)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A single dash does not make an option: "-x" is positional. A bare "--" does count as one
        // and is refused below as unknown.
        if (a.size() < 2 || a[0] != '-' || a[1] != '-') {
            parsed.positional.push_back(a);
            continue;
        }
        const size_t equals = a.find('=');
        // Without an equals sign the position is npos, and substr then takes the whole argument.
        const std::string name = a.substr(0, equals);
        // A flag takes no value: "--json=1" fails this test and ends as an unknown option, unless
        // the name is also among valueNames.
        if (flagNames.count(name) && equals == std::string::npos) {
            parsed.flags.insert(name);
        } else if (valueNames.count(name)) {
            if (equals != std::string::npos) {
                parsed.values[name] = a.substr(equals + 1);
            } else if (i + 1 < args.size()) {
                // The next argument is taken as the value whatever it looks like, even with
                // leading dashes, and the increment keeps the loop from reading it again.
                parsed.values[name] = args[++i];
            } else {
                return Usage(name + " needs a value");
            }
        } else {
            return Usage(command + " has no option " + a);
        }
    }
    return 0;
}

// Call it only for an option that was given: an absent one is parsed as an empty text.
int ParseTimeOption(const Arguments& parsed, const std::string& name, int64_t& ms)
{
    if (!ParseTime(parsed.Value(name), ms))
        return Usage(name +
                     " needs a time in ISO 8601 (2026-12-18T14:00:00Z, or local time "
                     "without a zone): " +
                     parsed.Value(name));
    return 0;
}

std::string SerialOf(const DeviceRecord& record)
{
    return DeviceJournal::IdentityOf(record).serialNumber;
}

// Names what a row is about when it has no field to show. The byte range is inclusive, hence the
// minus one: with pieces of 8 bytes, offset 16 would read "bytes 16..23".
std::string RowSubject(const journal::RowView& row)
{
    switch (row.kind) {
    case journal::WriteKind::Store: return "store";
    case journal::WriteKind::Calibrate: return "calibrate channel " + std::to_string(row.channel);
    case journal::WriteKind::Piece: break;
    }
    return "channel " + std::to_string(row.channel) + " bytes " + std::to_string(row.pieceOffset) +
           ".." + std::to_string(row.pieceOffset + journal::kPieceBytes - 1);
}

// A name given as PORT:ADDRESS (the part after the last colon a number).
bool IsPortAddress(const std::string& name, std::string& port, int& address)
{
    // The last colon separates, so a port name may itself contain colons: "a:b:7" is port "a:b",
    // address 7.
    const size_t colon = name.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == name.size())
        return false;
    int value = 0;
    const char* begin = name.data() + colon + 1;
    const char* end = name.data() + name.size();
    const auto [ptr, error] = std::from_chars(begin, end, value);
    // The number has to fit an int and reach the end of the name, so "a:7x" is not a port and
    // address.
    if (error != std::errc() || ptr != end)
        return false;
    // The outputs are written only on success. CommandHistory counts on it: for a serial number
    // its filter keeps address -1 and shows every device.
    port = name.substr(0, colon);
    address = value;
    return true;
}

// Which change sets a history shows: those of every device, or of the one at a port and address.
struct HistoryFilter {
    std::string port;
    int address = -1; // -1: every device

    bool Shows(const journal::ChangeSet& s) const
    {
        return address < 0 || (s.device.port == port && s.device.address == address);
    }
};

// A history in words or JSON, put together in memory: the JSON array's items without its
// brackets.
class HistoryWords : public journal::HistoryReader, FieldSink {
public:
    HistoryWords(bool json, HistoryFilter filter) : json_(json), filter_(std::move(filter)) {}

    // Row times appear only in the JSON form, so they are asked for only there.
    bool RowsTimed() const override { return json_; }
    bool ChangeSetBegins(const journal::ChangeSet& s) override
    {
        if (!filter_.Shows(s))
            return false;
        if (json_)
            JsonSetStart(s);
        else
            SetHeading(s);
        // Counted after the heading or JSON start is written, because JsonSetStart reads the
        // number of earlier sets to choose its separator. Sets the filter turns away are not
        // counted, so they leave no stray comma.
        ++printed_;
        rowsInSet_ = 0;
        return true;
    }
    void Row(const journal::ChangeSet&, const journal::RowView& r) override
    {
        // Field gets only names and values, so the row and its outcome are left in members for it.
        // The pointer is good only during this call.
        row_ = &r;
        fieldsInRow_ = 0;
        outcome_ = journal::OutcomeName(r.outcome);
        if (json_) {
            JsonRowStart(r);
            // RowFields calls back into Field once per field; the fields land inside the array
            // that JsonRowStart opened and the next line closes.
            RowFields(r, *this);
            Put("]}");
        } else {
            RowFields(r, *this);
            // No field was reported, as may happen for a store: one line with the subject and
            // outcome stands for the row, so that it does not vanish from the history.
            if (fieldsInRow_ == 0) {
                Put("  ");
                out_ += RowSubject(r);
                Put(": ");
                out_ += outcome_;
                out_ += '\n';
            }
        }
        ++rowsInSet_;
    }

protected:
    // The words of `part`, the stretch of the history after what this holds, appended; `part`
    // is left empty for another.
    void TakeIn(HistoryWords& part)
    {
        // Without a shown change set the part holds no text, and the closing brackets below must
        // not be written for it.
        if (part.printed_ == 0)
            return;
        // A part starts its first set as if nothing came before it, since its own count was 0. The
        // last set held here is still open, so its rows and object are closed here, with the comma
        // between sets.
        if (json_ && printed_ > 0)
            Put("]},");
        // With nothing held here, swapping takes over the text without a copy and leaves the part
        // an empty buffer.
        if (out_.empty())
            std::swap(out_, part.out_);
        else
            out_ += part.out_;
        part.out_.clear();
        printed_ += part.printed_;
        // Back to 0, so a part that is used again starts its text as a new one would.
        part.printed_ = 0;
    }

    const bool json_;
    const HistoryFilter filter_;
    std::string out_;
    size_t printed_ = 0; // change sets

private:
    // Called by RowFields while Row runs; row_ and outcome_ are set by then. In words it makes one
    // line per field, such as "  channel 3 Name: 5 → 7 (outcome)".
    void Field(std::string_view name, std::string_view from, std::string_view to) override
    {
        if (json_) {
            out_ += fieldsInRow_ ? ",{\"name\":" : "{\"name\":";
            AppendJson(out_, name);
            Put(",\"from\":");
            AppendJson(out_, from);
            Put(",\"to\":");
            AppendJson(out_, to);
            out_ += '}';
        } else if (IsPlain(name) && IsPlain(from) && IsPlain(to)) {
            // Only when all three texts can be copied byte for byte; otherwise the branch below
            // builds the same layout through AppendShown. A change to one layout has to be made in
            // both.
            PlainFieldLine(name, from, to);
        } else {
            Put("  channel ");
            AppendNumber(row_->channel);
            out_ += ' ';
            AppendShown(out_, name);
            Put(": ");
            AppendShown(out_, from);
            Put(" \u2192 ");
            AppendShown(out_, to);
            Put(" (");
            out_ += outcome_;
            Put(")\n");
        }
        // Counted after writing, since the JSON branch uses it to tell the first field, which
        // takes no comma. Row also reads it to see whether any field came.
        ++fieldsInRow_;
    }
    // The line of a field whose texts are shown as they are (most are), put together in place:
    // a history has one for every row.
    void PlainFieldLine(std::string_view name, std::string_view from, std::string_view to)
    {
        static constexpr std::string_view kChannel = "  channel ", kArrow = " \u2192 ";
        const size_t at = out_.size();
        // Room for the longest possible line: 12 covers 11 characters for a 32-bit number such as
        // -2147483648 and the blank after it, and the twos are ": ", " (" and ")" with the line
        // end. A text added below must be added to this sum too, or the copies run past the end.
        out_.resize(at + kChannel.size() + 12 + name.size() + 2 + from.size() + kArrow.size() +
                    to.size() + 2 + outcome_.size() + 2);
        // Taken after the resize, which may move the buffer.
        char* p = out_.data() + at;
        const auto copy = [&p](std::string_view text) {
            std::memcpy(p, text.data(), text.size());
            p += text.size();
        };
        copy(kChannel);
        p = std::to_chars(p, p + 11, row_->channel).ptr;
        *p++ = ' ';
        copy(name);
        copy(": ");
        copy(from);
        copy(kArrow);
        copy(to);
        copy(" (");
        copy(outcome_);
        copy(")\n");
        // Cuts the unused room: channel 3 takes 1 of the 11 characters, so 10 bytes go.
        out_.resize(static_cast<size_t>(p - out_.data()));
    }
    // Texts that come from the device or the journal go through AppendShown; the numbers and the
    // time are made here and are appended directly.
    void SetHeading(const journal::ChangeSet& s)
    {
        Put("change ");
        AppendNumber(s.id);
        Put("  ");
        out_ += UtcText(s.timeMs);
        Put("  ");
        AppendShown(out_, s.device.serialNumber);
        Put(" (");
        AppendShown(out_, s.device.typeName);
        Put(", ");
        AppendShown(out_, s.device.port);
        out_ += ':';
        AppendNumber(s.device.address);
        Put(")  ");
        AppendShown(out_, s.action);
        Put("  ");
        AppendShown(out_, s.program);
        Put("  ");
        AppendShown(out_, s.user);
        out_ += '\n';
    }
    // Ends the set before, if any: its rows end where the next set begins.
    void JsonSetStart(const journal::ChangeSet& s)
    {
        // printed_ does not count this set yet, so 0 means it is the first. The rows array opened
        // at the end of this method stays open until the next set, TakeIn or Finish closes it.
        out_ += printed_ ? "]},\n{\"id\":" : "\n{\"id\":";
        AppendNumber(s.id);
        Put(",\"time\":");
        AppendJson(out_, UtcText(s.timeMs));
        Put(",\"action\":");
        AppendJson(out_, s.action);
        Put(",\"program\":");
        AppendJson(out_, s.program);
        Put(",\"user\":");
        AppendJson(out_, s.user);
        Put(",\"device\":{\"serial\":");
        AppendJson(out_, s.device.serialNumber);
        Put(",\"type\":");
        AppendJson(out_, s.device.typeName);
        Put(",\"port\":");
        AppendJson(out_, s.device.port);
        Put(",\"address\":");
        AppendNumber(s.device.address);
        Put("},\"rows\":[");
    }
    void JsonRowStart(const journal::RowView& r)
    {
        out_ += rowsInSet_ ? ",{\"time\":" : "{\"time\":";
        AppendJson(out_, UtcText(r.timeMs));
        Put(",\"kind\":");
        AppendJson(out_, journal::KindName(r.kind));
        Put(",\"channel\":");
        AppendNumber(r.channel);
        Put(",\"offset\":");
        AppendNumber(r.pieceOffset);
        Put(",\"outcome\":");
        AppendJson(out_, outcome_);
        Put(",\"fields\":[");
    }
    // A literal, not measured at run time.
    template <size_t N> void Put(const char (&text)[N]) { out_.append(text, N - 1); }
    void AppendNumber(int64_t value)
    {
        // The longest 64-bit number, -9223372036854775808, has 20 characters.
        char text[24];
        const auto end = std::to_chars(text, text + sizeof text, value).ptr;
        out_.append(text, end);
    }

    // Reset at each change set; tells the first row, which takes no comma before it.
    size_t rowsInSet_ = 0;
    size_t fieldsInRow_ = 0;
    const journal::RowView* row_ = nullptr;
    // A view, not a copy: the text behind OutcomeName's answer has to last while the row is put
    // into words.
    std::string_view outcome_;
};

// The history as the journal streams it, put into words stretch by stretch on the threads that
// read it (by parts of its own), and written out here in order, in large pieces.
class HistoryPrinter : public HistoryWords {
public:
    HistoryPrinter(bool json, HistoryFilter filter) : HistoryWords(json, std::move(filter))
    {
        std::fflush(stdout); // what stdio holds goes first
        // A piece is written once kPiece is reached, so the text normally passes that mark by a
        // row or so; twice the size spares most reallocations.
        out_.reserve(2 * kPiece);
        if (json_)
            out_ = "[";
    }
    // Writes the rest; false (errno set) when the output could not take all of it.
    bool Finish()
    {
        // With no set shown the output is "[]". Otherwise the last set's rows, the set itself and
        // the array are all still open and are closed here.
        if (json_)
            out_ += printed_ == 0 ? "]\n" : "]}\n]\n";
        WriteOut();
        if (!failed_ && std::fflush(stdout) != 0)
            Failed();
        // Calls made since the failed write may have changed errno, so the kept value is put back
        // for the caller's message. After success it is 0.
        errno = error_;
        return !failed_;
    }

    bool ChangeSetBegins(const journal::ChangeSet& s) override
    {
        // Once a write has failed, further sets are declined before any text is made for them.
        return !failed_ && HistoryWords::ChangeSetBegins(s);
    }
    void Row(const journal::ChangeSet& set, const journal::RowView& r) override
    {
        HistoryWords::Row(set, r);
        if (out_.size() >= kPiece)
            WriteOut();
    }
    std::unique_ptr<journal::HistoryReader> NewPart() override
    {
        // A part is a plain HistoryWords: it gathers text and never writes, so parts can be filled
        // on other threads while this object alone puts out the text in order.
        return std::make_unique<HistoryWords>(json_, filter_);
    }
    bool TakePart(journal::HistoryReader& part) override
    {
        // The cast holds because NewPart makes nothing but HistoryWords; if that changes, this has
        // to change with it.
        TakeIn(static_cast<HistoryWords&>(part));
        if (out_.size() >= kPiece)
            WriteOut();
        return !failed_;
    }

private:
    static constexpr size_t kPiece = 1 << 16;

    // Straight to the file: the pieces are large, and stdio would cut each at its buffer's end.
    void WriteOut()
    {
        // write may take only part of the text, so at moves on by what was accepted and the rest
        // is offered again.
        for (size_t at = 0; !failed_ && at < out_.size();) {
            const ssize_t n = ::write(STDOUT_FILENO, out_.data() + at, out_.size() - at);
            if (n > 0)
                at += static_cast<size_t>(n);
            else if (n == 0)
                errno = EIO;
            // An interrupted write is simply tried again. A write of 0 bytes counts as a failure,
            // with EIO set above, because repeating it could loop forever.
            if (n == 0 || (n < 0 && errno != EINTR))
                Failed();
        }
        // Emptied after a failure too, so text that can no longer be written does not pile up.
        out_.clear();
    }
    void Failed()
    {
        failed_ = true;
        error_ = errno;
    }

    bool failed_ = false; // the output refused a write: nothing more is written
    int error_ = 0;
};

int CommandHistory(const std::vector<std::string>& args)
{
    Arguments parsed;
    if (const int status = ParseArguments("history", args, {"--json"}, {"--since"}, parsed))
        return status;
    if (parsed.positional.size() > 1)
        return Usage("history takes [DEVICE] [--since TIME] [--json]");
    int64_t since = 0;
    if (parsed.Has("--since"))
        if (const int status = ParseTimeOption(parsed, "--since", since))
            return status;
    if (const int status = OpenJournal())
        return status;
    std::string serial;
    HistoryFilter filter;
    // Exactly one way of choosing is used. PORT:ADDRESS fills the filter and leaves serial empty;
    // any other name is taken as a serial number. With no name, both stay open to every device.
    if (!parsed.positional.empty() &&
        !IsPortAddress(parsed.positional[0], filter.port, filter.address))
        serial = parsed.positional[0];
    // Made only after every usage check and the opening of the journal, because its output goes
    // straight to the file descriptor.
    HistoryPrinter printer(parsed.Has("--json"), std::move(filter));
    openJournal->With(
        [&](journal::Journal& j) { j.ReadHistory(serial, since, SIZE_MAX, printer); });
    if (!printer.Finish())
        return Fail(std::string("cannot write the history: ") + std::strerror(errno));
    return 0;
}

// Opens and reads the device of a command that writes from the journal.
int OpenForJournal(const std::string& name, Session& session)
{
    // The journal comes first: if it cannot be opened, the command ends before the device is
    // touched.
    if (const int status = OpenJournal())
        return status;
    if (const int status = OpenDevice(name, session))
        return status;
    return Refresh(session);
}

int CommandUndo(const std::vector<std::string>& args)
{
    Arguments parsed;
    if (const int status = ParseArguments("undo", args, {"--force"}, {"--to", "--change"}, parsed))
        return status;
    if (parsed.positional.size() != 1 || (parsed.Has("--to") && parsed.Has("--change")))
        return Usage("undo takes DEVICE [--to TIME | --change ID] [--force]");
    int64_t since = 0, id = 0;
    if (parsed.Has("--to"))
        if (const int status = ParseTimeOption(parsed, "--to", since))
            return status;
    if (parsed.Has("--change")) {
        // A named copy, because from_chars answers a pointer into the text that is compared below.
        const std::string text = parsed.Value("--change");
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
        // The whole value has to be a positive number: "12a", "0" and "-3" are all refused.
        if (error != std::errc() || end != text.data() + text.size() || id <= 0)
            return Usage("--change needs a change set number: " + text);
    }
    Session session;
    if (const int status = OpenForJournal(parsed.positional[0], session))
        return status;
    DeviceRecord& record = *session.record;
    const std::string serial = SerialOf(record);

    std::vector<journal::ChangeSet> sets = openJournal->With([&](journal::Journal& j) {
        if (parsed.Has("--change")) {
            std::optional<journal::ChangeSet> set = j.FindChangeSet(id);
            return set ? std::vector<journal::ChangeSet>{*set} : std::vector<journal::ChangeSet>{};
        }
        // With --to every set the query finds from that time on is undone; without it the limit is
        // a single set.
        return j.History(serial, since, parsed.Has("--to") ? SIZE_MAX : 1);
    });
    // FindChangeSet looks by id alone, so the serial number is checked here; otherwise a change
    // made on another device could be written to this one.
    if (parsed.Has("--change") && (sets.empty() || sets[0].device.serialNumber != serial))
        return Fail("no change set " + std::to_string(id) + " of " + session.name);
    // Having nothing to undo is not an error: the status is 0.
    if (sets.empty()) {
        std::printf("nothing to undo\n");
        return 0;
    }

    const bool force = parsed.Has("--force");
    // Plans against the blocks just read from the device, which is how pieces changed since the
    // recorded write show up as conflicts.
    const journal::UndoPlan plan = journal::PlanUndo(sets, DeviceJournal::BlocksOf(record), force);
    for (const journal::PieceConflict& conflict : plan.conflicts) {
        for (const FieldDifference& f : conflict.fields)
            std::printf(
                "%s channel %d %s: written %s, now %s\n",
                force ? "changed since, written back anyway:" : "left alone:", conflict.channel,
                Shown(f.name).c_str(), Shown(f.from).c_str(), Shown(f.to).c_str());
    }
    Result written = S_OK;
    {
        // The inner braces end the scope as soon as the writes are done; the same is done in
        // restore.
        const ActionScope action(TheJournal(), "undo");
        written = journal::PutRestores(record, plan.restores);
    }
    if (Failed(written))
        return Fail(session.name + " did not take the undo: " + FailureWords(written));
    std::printf("undone: %zu pieces written back\n", plan.restores.size());
    // The pieces without a conflict have been written by now. The command still answers failure,
    // so that a script notices the undo was not complete.
    if (!plan.conflicts.empty() && !force)
        return Fail(std::to_string(plan.conflicts.size()) +
                    " pieces changed on the device since were left alone (--force writes them "
                    "back)");
    return 0;
}

int CommandBackup(const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return Usage("backup takes DEVICE");
    Session session;
    if (const int status = OpenForJournal(args[0], session))
        return status;
    openJournal->KeepBackup(*session.record, "on request");
    // A failed flush is reported as a failure although the backup is still in memory; flushAtExit
    // makes further attempts when the program ends.
    if (!openJournal->With([](journal::Journal& j) { return j.Flush(); }))
        return Fail("the backup is kept in memory only: the journal is busy");
    std::printf("backup of %s kept at %s\n", Shown(SerialOf(*session.record)).c_str(),
                UtcText(journal::NowMs()).c_str());
    return 0;
}

// Reads a parameter file as a load would take it; a refused one is named on stderr.
int ReadSetFile(const std::string& file, ParameterSet& set)
{
    // An empty reason means the file was accepted.
    if (const std::string why = journal::ReadParameterSet(file, set); !why.empty())
        return Fail("file refused: " + file + ": " + why);
    return 0;
}

// Every device of one scan, each once, in the order of the list.
std::vector<DeviceRecord*> ScannedDevices(Session& session, int& status)
{
    std::vector<DeviceRecord*> seen;
    MemoryDeviceList list;
    if ((status = RunOneScan(*session.scan, list)) != 0)
        return seen;
    for (const MemoryDeviceList::Line& line : list.Lines()) {
        // A line may have no record, and several lines may share one. The linear search drops
        // repeats without disturbing the order, which the reports follow.
        if (line.record && std::find(seen.begin(), seen.end(), line.record) == seen.end())
            seen.push_back(line.record);
    }
    if (seen.empty())
        status = Fail("no device found");
    return seen;
}

// Runs work(index) for every device: the lines at once, on each line its devices one after the
// other (a line carries one conversation at a time).
template <class F> void ForEachByLine(const std::vector<DeviceRecord*>& devices, F&& work)
{
    // Devices with the same manager share a line. If devices 0 and 2 have one manager and device 1
    // another, two threads run: one does 0 then 2, the other does 1.
    std::map<const DeviceManager*, std::vector<size_t>> byLine;
    for (size_t i = 0; i < devices.size(); ++i)
        byLine[devices[i]->Manager()].push_back(i);
    std::vector<std::thread> workers;
    for (const auto& entry : byLine) {
        // The index list is copied into the thread, while work is held by reference; that is valid
        // because every thread is joined before this function returns.
        workers.emplace_back([&work, indexes = entry.second] {
            for (const size_t i : indexes)
                work(i);
        });
    }
    for (std::thread& worker : workers)
        worker.join();
}

// diff FILE --all: one table, a column per differing field, a row for the file and one per
// device (a cell empty where the device holds the file's value).
int DiffAll(const std::string& file, bool json)
{
    ParameterSet set;
    if (ReadSetFile(file, set))
        return kDiffTrouble;
    Session session;
    int status = 0;
    const std::vector<DeviceRecord*> devices = ScannedDevices(session, status);
    if (status)
        return kDiffTrouble;
    using Column = std::pair<int, std::string>; // channel, field
    struct Row {
        std::string trouble;
        std::vector<ChannelDifference> differences;
    };
    // Sized before the threads start, so each call fills its own element and no lock is needed.
    std::vector<Row> rows(devices.size());
    ForEachByLine(devices, [&](size_t i) {
        const Result read = RefreshDevice(*devices[i]);
        if (Failed(read)) {
            // One device that cannot be read does not stop the others; its row carries the reason
            // instead of values.
            rows[i].trouble = "not read: " + FailureWords(read);
            return;
        }
        const std::vector<ChannelParameterBlock> blocks = DeviceJournal::BlocksOf(*devices[i]);
        // The device is the first side and the file the second, so in each difference "from" is
        // the device's value and "to" the file's.
        rows[i].differences = CompareSets(blocks, SetBlocks(set.image, blocks));
    });
    std::vector<Column> columns;
    std::map<Column, std::string> fileValues;
    bool trouble = false, differs = false;
    for (const Row& row : rows) {
        trouble = trouble || !row.trouble.empty();
        for (const ChannelDifference& d : row.differences) {
            differs = true;
            const Column column{d.channel, d.field.name};
            // emplace succeeds only the first time a channel and field are met, so each column is
            // listed once however many devices differ in it.
            if (fileValues.emplace(column, d.field.to).second)
                columns.push_back(column);
        }
    }
    // Sorts by channel alone; being stable, it keeps the fields of a channel in the order they
    // were first met. Columns met as 2/A, 1/B, 1/A become 1/B, 1/A, 2/A.
    std::stable_sort(columns.begin(), columns.end(),
                     [](const Column& a, const Column& b) { return a.first < b.first; });
    std::string out;
    if (json) {
        out = "[";
        for (size_t i = 0; i < devices.size(); ++i) {
            const journal::DeviceIdentity id = DeviceJournal::IdentityOf(*devices[i]);
            out += std::string(i ? ",\n" : "\n") +
                   "{\"device\":" + Json(id.port + ":" + std::to_string(id.address)) +
                   ",\"serial\":" + Json(id.serialNumber) +
                   ",\"trouble\":" + Json(rows[i].trouble) + ",\"fields\":[";
            for (size_t k = 0; k < rows[i].differences.size(); ++k) {
                const ChannelDifference& d = rows[i].differences[k];
                out += std::string(k ? "," : "") + "{\"channel\":" + std::to_string(d.channel) +
                       ",\"field\":" + Json(d.field.name) + ",\"device\":" + Json(d.field.from) +
                       ",\"file\":" + Json(d.field.to) + "}";
            }
            out += "]}";
        }
        out += "\n]\n";
    } else {
        out = "device\tserial";
        for (const Column& c : columns)
            out += "\tchannel " + std::to_string(c.first) + " " + Shown(c.second);
        // The file has no serial number, so that cell stays empty: this tab and the one before the
        // first value enclose it.
        out += "\n" + Shown(file) + "\t";
        for (const Column& c : columns)
            out += "\t" + Shown(fileValues[c]);
        out += "\n";
        for (size_t i = 0; i < devices.size(); ++i) {
            const journal::DeviceIdentity id = DeviceJournal::IdentityOf(*devices[i]);
            out +=
                Shown(id.port) + ":" + std::to_string(id.address) + "\t" + Shown(id.serialNumber);
            if (!rows[i].trouble.empty()) {
                out += "\t" + rows[i].trouble + "\n";
                continue;
            }
            std::map<Column, std::string> values;
            for (const ChannelDifference& d : rows[i].differences)
                values[{d.channel, d.field.name}] = d.field.from;
            // Looking up a column the device does not differ in creates an empty text, which gives
            // the empty cell.
            for (const Column& c : columns)
                out += "\t" + Shown(values[c]);
            out += "\n";
        }
    }
    std::fputs(out.c_str(), stdout);
    // Trouble outranks a difference: if one device was not read, the answer is 2 even when others
    // differ.
    return trouble ? kDiffTrouble : differs ? kDiffers : 0;
}

int CommandDiff(const std::vector<std::string>& args)
{
    Arguments parsed;
    if (const int status =
            ParseArguments("diff", args, {"--json", "--defaults", "--all"}, {"--backup"}, parsed))
        return status;
    if (parsed.Has("--all")) {
        if (parsed.positional.size() != 1 || parsed.Has("--defaults") || parsed.Has("--backup"))
            return Usage("diff takes FILE --all [--json]");
        return DiffAll(parsed.positional[0], parsed.Has("--json"));
    }
    // Counts what the device is compared with; exactly one is allowed. The min keeps the unsigned
    // subtraction from wrapping when there are no positional arguments. DEVICE FILE gives 2 - 1 =
    // 1, DEVICE --defaults gives 0 + 1 = 1, and DEVICE FILE --defaults gives 2 and is refused.
    const size_t targets = parsed.positional.size() -
                           std::min<size_t>(parsed.positional.size(), 1) +
                           (parsed.Has("--defaults") ? 1 : 0) + (parsed.Has("--backup") ? 1 : 0);
    if (parsed.positional.empty() || targets != 1)
        return Usage("diff takes DEVICE (FILE | --defaults | --backup TIME | DEVICE2) [--json]");
    int64_t backupTime = 0;
    if (parsed.Has("--backup"))
        if (const int status = ParseTimeOption(parsed, "--backup", backupTime))
            return status;
    // The two branches have different types, so the result is a temporary string whose life the
    // reference extends to the end of the function.
    const std::string& second = parsed.positional.size() > 1 ? parsed.positional[1] : "";
    // A second argument naming an existing file is a file; otherwise a device.
    const bool isFile = !second.empty() && std::ifstream(second).good();

    ParameterSet set;
    // The file is read before any device is opened, so a refused file costs no device traffic.
    if (isFile && ReadSetFile(second, set))
        return kDiffTrouble;
    if (parsed.Has("--backup") && OpenJournal())
        return kDiffTrouble;
    // The device is read and let go before a second device is opened: it may share its port.
    std::vector<ChannelParameterBlock> device;
    // Kept outside the block because the backup is looked up after the session has ended.
    std::string serial;
    {
        Session session;
        if (OpenDevice(parsed.positional[0], session) || Refresh(session))
            return kDiffTrouble;
        device = DeviceJournal::BlocksOf(*session.record);
        serial = SerialOf(*session.record);
    }

    // Every kind of target is brought into this one form, so a single comparison below serves them
    // all.
    std::vector<std::optional<ChannelParameterBlock>> other;
    if (parsed.Has("--defaults")) {
        other = SetBlocks(journal::DefaultSet().image, device);
    } else if (parsed.Has("--backup")) {
        const std::optional<journal::Backup> backup = openJournal->With(
            [&](journal::Journal& j) { return j.FindBackup(serial, backupTime); });
        if (!backup) {
            // Fail is called for its message; its status is passed over, since diff keeps its own
            // number for trouble.
            Fail("no backup of " + Shown(serial) + " at or before " + parsed.Value("--backup"));
            return kDiffTrouble;
        }
        for (const ChannelParameterBlock& b : backup->blocks)
            other.emplace_back(b);
    } else if (isFile) {
        other = SetBlocks(set.image, device);
    } else {
        Session session2;
        if (OpenDevice(second, session2) || Refresh(session2))
            return kDiffTrouble;
        for (const ChannelParameterBlock& b : DeviceJournal::BlocksOf(*session2.record))
            other.emplace_back(b);
    }
    // "from" is the first device's value and "to" the other side's, which is the order of the two
    // value columns below.
    const std::vector<ChannelDifference> differences = CompareSets(device, other);
    std::string out;
    if (parsed.Has("--json")) {
        out = "[";
        for (size_t i = 0; i < differences.size(); ++i) {
            const ChannelDifference& d = differences[i];
            out += std::string(i ? ",\n" : "\n") + "{\"channel\":" + std::to_string(d.channel) +
                   ",\"field\":" + Json(d.field.name) + ",\"device\":" + Json(d.field.from) +
                   ",\"other\":" + Json(d.field.to) + "}";
        }
        out += differences.empty() ? "]\n" : "\n]\n";
    } else {
        for (const ChannelDifference& d : differences)
            out += "channel " + std::to_string(d.channel) + "\t" + Shown(d.field.name) + "\t" +
                   Shown(d.field.from) + "\t" + Shown(d.field.to) + "\n";
    }
    std::fputs(out.c_str(), stdout);
    return differences.empty() ? 0 : kDiffers;
}

int CommandRestore(const std::vector<std::string>& args)
{
    Arguments parsed;
    if (const int status = ParseArguments("restore", args, {}, {"--backup"}, parsed))
        return status;
    if (parsed.positional.size() != 1 || !parsed.Has("--backup"))
        return Usage("restore takes DEVICE --backup TIME");
    int64_t time = 0;
    if (const int status = ParseTimeOption(parsed, "--backup", time))
        return status;
    Session session;
    if (const int status = OpenForJournal(parsed.positional[0], session))
        return status;
    DeviceRecord& record = *session.record;
    const std::string serial = SerialOf(record);
    const std::optional<journal::Backup> backup =
        openJournal->With([&](journal::Journal& j) { return j.FindBackup(serial, time); });
    if (!backup)
        return Fail("no backup of " + Shown(serial) + " at or before " + parsed.Value("--backup"));
    // Only channels whose block was really put into the record; WriteChannels is asked for no
    // others.
    std::set<int> channels;
    record.Update([&](DeviceRecordData& d) {
        // Stops at the shorter of the two, so a backup with more channels than the device has does
        // not run past its channels.
        for (size_t c = 0; c < backup->blocks.size() && c < static_cast<size_t>(d.channelCount);
             ++c) {
            ChannelParameterBlock block = backup->blocks[c];
            // A block that fails the check is passed over, and its channel keeps what the device
            // holds.
            if (!IsValidBlock(block))
                continue;
            // The device-owned bytes are taken from the block just read from the device, so the
            // backup's old values for them are not put back. This has to come before the block is
            // put into the record.
            std::memcpy(block.Bytes() + kDeviceOwnedOffset,
                        d.workingBlocks[c].Bytes() + kDeviceOwnedOffset, kDeviceOwnedSize);
            if (Succeeded(PutChannelBlock(d, block, static_cast<int>(c))))
                channels.insert(static_cast<int>(c));
        }
    });
    Result written = S_OK;
    {
        const ActionScope action(TheJournal(), "restore");
        written = WriteChannels(record, channels);
    }
    if (Failed(written))
        return Fail(session.name + " did not take the backup: " + FailureWords(written));
    const int32_t chunks = record.Read([](const DeviceRecordData& d) { return d.pendingChanges; });
    std::printf("restored the backup of %s: %d chunks written; 'store' makes them permanent\n",
                UtcText(backup->timeMs).c_str(), chunks);
    return 0;
}

// Loads the set onto one device (and with verify reads it back); "ok", or why not.
std::string ApplyOne(DeviceRecord& record, const ParameterSet& set, const std::string& onlyType,
                     bool verify)
{
    const std::string type = ToUtf8(record.TypeName());
    // The --type choice is checked before the file's own type, and both before any parameters are
    // read, so a skipped device is neither read nor written.
    if (!onlyType.empty() && type != onlyType)
        return "skipped: type " + Shown(type);
    if (type != set.typeName)
        return "skipped: type " + Shown(type) + ", the file is for " + Shown(set.typeName);
    const Result read = RefreshDevice(record);
    if (Failed(read))
        return "failed: cannot read the parameters: " + FailureWords(read);
    // Keeps the daily backup from the values just read. It has to come before the image is
    // applied, or the backup would hold the new values.
    DeviceRead(record);
    std::string refusal;
    const Result applied = ApplyParameterImage(record, set.image, &refusal);
    // Tested before the result, because a refusal carries a more exact reason than the status
    // does.
    if (!refusal.empty())
        return "failed: file refused: " + refusal;
    if (Failed(applied))
        return "failed: the write was not verified: " + FailureWords(applied);
    if (!verify)
        return "ok";
    // A copy of what the device should now hold, taken before the read below replaces the record's
    // blocks; without it the device would be compared with itself. The clamp keeps the end within
    // the array for any channel count.
    const std::vector<ChannelParameterBlock> expected = record.Read([](const DeviceRecordData& d) {
        return std::vector<ChannelParameterBlock>(d.workingBlocks.begin(),
                                                  d.workingBlocks.begin() +
                                                      std::clamp(d.channelCount, 0, kMaxChannels));
    });
    const Result reread = ReadAllParameters(record);
    if (Failed(reread))
        return "failed: cannot read back: " + FailureWords(reread);
    const std::vector<ChannelParameterBlock> now = DeviceJournal::BlocksOf(record);
    for (size_t c = 0; c < expected.size(); ++c) {
        if (c >= now.size())
            return "failed: verify: channel " + std::to_string(c) + " missing";
        // Expected comes first, so "to" is what the device holds now and "from" what was wanted.
        // Only the first differing field is named.
        const std::vector<FieldDifference> d = CompareBlocks(expected[c], now[c]);
        if (!d.empty())
            return "failed: verify: channel " + std::to_string(c) + " " + Shown(d[0].name) +
                   " is " + Shown(d[0].to) + ", not " + Shown(d[0].from);
    }
    return "ok";
}

int CommandApply(const std::vector<std::string>& args)
{
    Arguments parsed;
    if (const int status =
            ParseArguments("apply", args, {"--all", "--verify", "--json"}, {"--type"}, parsed))
        return status;
    const bool all = parsed.Has("--all");
    // Either --all or at least one device, not both. FILE --all compares true with false and
    // passes, as does FILE DEVICE with false and true; FILE alone and FILE DEVICE --all compare
    // equal and are refused.
    if (parsed.positional.empty() || (all == (parsed.positional.size() > 1)))
        return Usage("apply takes FILE (DEVICE... | --all) [--type TYPE] [--verify] [--json]");
    const std::string file = parsed.positional[0];
    ParameterSet set;
    if (const int status = ReadSetFile(file, set))
        return status;
    if (const int status = OpenJournal())
        return status;
    const bool json = parsed.Has("--json");
    const std::string onlyType = parsed.Value("--type");
    bool anyFailed = false;
    std::string jsonOut = "[";
    size_t reported = 0;
    const auto report = [&](const std::string& name, const std::string& serial,
                            const std::string& outcome) {
        // Skipped devices do not count as failures, so a run that only skips still ends with 0.
        anyFailed = anyFailed || outcome.rfind("failed", 0) == 0;
        if (json) {
            // "skipped: type X" becomes result "skipped" and reason "type X", the 2 passing over
            // the colon and the blank. "ok" has no colon, so it is the whole result and the reason
            // is empty.
            const size_t colon = outcome.find(':');
            jsonOut +=
                std::string(reported ? ",\n" : "\n") + "{\"device\":" + Json(name) +
                ",\"serial\":" + Json(serial) + ",\"result\":" + Json(outcome.substr(0, colon)) +
                ",\"reason\":" + Json(colon == std::string::npos ? "" : outcome.substr(colon + 2)) +
                "}";
        } else {
            std::printf("%s\t%s\t%s\n", name.c_str(), serial.c_str(), outcome.c_str());
            // Flushed per device, so progress is seen while later devices are still being written,
            // even through a pipe.
            std::fflush(stdout);
        }
        ++reported;
    };
    const ActionScope action(TheJournal(), "apply " + file);
    const auto applyTo = [&](DeviceRecord& record) {
        const journal::DeviceIdentity id = DeviceJournal::IdentityOf(record);
        report(Shown(id.port) + ":" + std::to_string(id.address), Shown(id.serialNumber),
               ApplyOne(record, set, onlyType, parsed.Has("--verify")));
    };
    if (all) {
        Session session;
        int status = 0;
        const std::vector<DeviceRecord*> seen = ScannedDevices(session, status);
        if (status)
            return status;
        // The report keeps the order of the list. Each device's writes are a change set of
        // their own, whichever thread makes them.
        std::vector<std::string> outcomes(seen.size());
        ForEachByLine(seen, [&](size_t i) {
            const ActionScope deviceAction(TheJournal(), "apply " + file);
            // Only the device's own slot is written here. The reports are made after all threads
            // have ended, so the shared state of report needs no lock.
            outcomes[i] = ApplyOne(*seen[i], set, onlyType, parsed.Has("--verify"));
        });
        for (size_t i = 0; i < seen.size(); ++i) {
            const journal::DeviceIdentity id = DeviceJournal::IdentityOf(*seen[i]);
            report(Shown(id.port) + ":" + std::to_string(id.address), Shown(id.serialNumber),
                   outcomes[i]);
        }
    } else {
        for (size_t i = 1; i < parsed.positional.size(); ++i) {
            // One session per device, ended before the next is opened, since two devices may share
            // a port.
            Session session;
            if (OpenDevice(parsed.positional[i], session)) {
                report(Shown(parsed.positional[i]), "", "failed: not opened");
                // A device that does not open is reported as failed, and the remaining ones are
                // still tried.
                continue;
            }
            applyTo(*session.record);
        }
    }
    if (json) {
        jsonOut += reported ? "\n]\n" : "]\n";
        std::fputs(jsonOut.c_str(), stdout);
    }
    return anyFailed ? kExitFailure : 0;
}

} // namespace

// May be called repeatedly: once the journal is open it answers 0 at once. On failure openJournal
// stays null and a later call tries again.
int OpenJournal()
{
    if (openJournal)
        return 0;
    std::string error;
    std::unique_ptr<journal::Journal> opened =
        journal::Journal::Open(journal::Journal::DefaultPath(), "q5vrkd-cli", &error);
    if (!opened)
        return Fail("journal: " + error);
    openJournal = std::make_unique<DeviceJournal>(std::move(opened));
    return 0;
}

// The journal stays owned here; the pointer is null before a successful OpenJournal, so callers
// have to allow for that.
DeviceJournal* TheJournal()
{
    return openJournal.get();
}

// Does nothing when no journal is open.
void DeviceRead(const DeviceRecord& record)
{
    if (openJournal)
        openJournal->KeepDailyBackup(record);
}

// Has to name the same commands as JournalCommand below.
bool IsJournalCommand(const std::string& command)
{
    return command == "history" || command == "undo" || command == "backup" || command == "diff" ||
           command == "restore" || command == "apply";
}

// Ask IsJournalCommand first: any name not matched here ends up as apply, which writes to devices.
int JournalCommand(const std::string& command, const std::vector<std::string>& args)
{
    if (command == "history")
        return CommandHistory(args);
    if (command == "undo")
        return CommandUndo(args);
    if (command == "backup")
        return CommandBackup(args);
    if (command == "diff")
        return CommandDiff(args);
    if (command == "restore")
        return CommandRestore(args);
    return CommandApply(args);
}

} // namespace cli
