// The device list box as the scan object sees it: lines of text, each with the device record it
// stands for, and at most one selected line. The main window implements it over its sorted
// QListWidget; MemoryDeviceList is the implementation of the command-line companion and the tests.
//
// Threads: a list is used by one thread at a time (the main window's user-interface thread).
#pragma once

#include <algorithm>
#include <string>
#include <vector>

class DeviceRecord;

class DeviceListBox {
public:
    virtual ~DeviceListBox() = default;

    // Removes every line; no line is selected afterwards.
    virtual void Clear() = 0;
    // Adds a line with its record and returns the index it got. In a sorted list a line added
    // later may be inserted before it, so the index is only valid until the next AddLine.
    virtual int AddLine(const std::u16string& text, DeviceRecord* record) = 0;
    virtual int LineCount() const = 0;
    // The record attached to a line; null for an index outside the list.
    virtual DeviceRecord* LineRecord(int index) const = 0;
    // Selects a line; -1 (or any index outside the list) clears the selection.
    virtual void Select(int index) = 0;
    // The selected line's index, -1 when none.
    virtual int Selection() const = 0;
};

// A device list in memory. Sorted, it orders its lines as the main window's sorted list does:
// by their UTF-16 code units, a line equal to an earlier one going after it.
class MemoryDeviceList final : public DeviceListBox {
public:
    struct Line {
        std::u16string text;
        DeviceRecord* record = nullptr;
    };

    explicit MemoryDeviceList(bool sorted = true) : sorted_(sorted) {}

    void Clear() override
    {
        lines_.clear();
        selection_ = -1;
    }
    int AddLine(const std::u16string& text, DeviceRecord* record) override
    {
        auto at = lines_.end();
        if (sorted_) {
            at =
                std::upper_bound(lines_.begin(), lines_.end(), text,
                                 [](const std::u16string& t, const Line& l) { return t < l.text; });
        }
        const int index = static_cast<int>(at - lines_.begin());
        if (selection_ >= index)
            ++selection_; // the selected line moves down with the lines after it
        lines_.insert(at, Line{text, record});
        return index;
    }
    int LineCount() const override { return static_cast<int>(lines_.size()); }
    DeviceRecord* LineRecord(int index) const override
    {
        return index >= 0 && index < LineCount() ? lines_[static_cast<size_t>(index)].record
                                                 : nullptr;
    }
    void Select(int index) override { selection_ = index >= 0 && index < LineCount() ? index : -1; }
    int Selection() const override { return selection_; }

    const std::vector<Line>& Lines() const { return lines_; }

private:
    bool sorted_;
    std::vector<Line> lines_;
    int selection_ = -1;
};
