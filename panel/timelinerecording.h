#pragma once

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The timeline's recording of one card: every change of its input and output lines as the
// board library reported it, with the card's frame number, and marks of what happened on the
// link and in the panel. Plain C++, no Qt: the timeline window draws it, the tests read it.
// Times are microseconds on a clock that only goes forward (the recorder's, or a dump's).
namespace kavro::timeline {

// How many changes a line keeps by default: at 10 changes a second (a pulse train of 50 ms)
// that is well over an hour; 64 busy lines at most take 25 MB.
constexpr std::size_t kDefaultKeep = 50000;
constexpr std::size_t kMinKeep = 100;
constexpr std::size_t kMaxKeep = 1000000;
constexpr std::size_t kMarkerKeep = 10000;

struct Change
{
    std::int64_t us = 0;
    bool level = false; // the level from this change on
    int frame = -1;     // the report's frame number, -1 when unknown (read, or imported)
};

enum class MarkerKind : std::uint8_t {
    LinkDown,        // the link went down (seen by polling)
    LinkUp,          // it came back
    Timeouts,        // a: answers that did not come in time since the last reading
    BadFrames,       // a: frames with a bad checksum since the last reading
    OutputSwitched,  // a: bit, b: level asked, c: the library's result
    LoopStarted,     // a: interval in ms
    LoopStopped,     // a: steps, b: failed steps
    PulseStarted,    // a: bit, b: count, c: on ms, d: off ms
    PulseStopped,    // a: bit
    DelayOffStarted, // a: milliseconds until output 0 goes off
};

struct Marker
{
    std::int64_t us = 0;
    MarkerKind kind = MarkerKind::LinkDown;
    int a = 0;
    int b = 0;
    int c = 0;
    int d = 0;
};

bool isLinkMarker(MarkerKind kind);

// One edge as a click on it shows it: its time, the level it went to, its frame and the widths
// of the level before it and after it, when the recording holds both ends.
struct EdgeInfo
{
    std::int64_t us = 0;
    bool level = false;
    int frame = -1;
    std::optional<std::int64_t> before;
    std::optional<std::int64_t> after;
};

// The time between the two cursors and the frequency it makes (0 when they coincide).
struct CursorFigures
{
    std::int64_t deltaUs = 0;
    double hz = 0;
};
CursorFigures cursorFigures(std::int64_t a, std::int64_t b);

class Recording
{
public:
    // Lines are numbered inputs first (0 .. inputs-1), then outputs.
    Recording(int inputs, int outputs, std::size_t keep = kDefaultKeep);

    int inputs() const { return inputs_; }
    int outputs() const { return outputs_; }
    int lineCount() const { return inputs_ + outputs_; }
    bool isOutput(int line) const { return line >= inputs_; }
    int bitOf(int line) const { return isOutput(line) ? line - inputs_ : line; }
    int inputLine(int bit) const { return bit; }
    int outputLine(int bit) const { return inputs_ + bit; }

    std::size_t keep() const { return keep_; }
    // Fewer than are held drops the oldest at once.
    void setKeep(std::size_t keep);

    // The words of one group at a time: a line whose level differs from the one recorded gets
    // a change; a line seen for the first time gets its starting level. Times before the last
    // one are taken as the last one.
    void update(std::int64_t us, int group, std::uint32_t inputs, std::uint32_t outputs,
                int frame = -1);
    // Only the lines whose bits are set in the masks (an imported dump names its lines one by
    // one).
    void updateMasked(std::int64_t us, int group, std::uint32_t inputs, std::uint32_t outputs,
                      std::uint32_t inputMask, std::uint32_t outputMask, int frame);
    void addMarker(Marker marker);
    // Time moves on without a change (the end of a dump, or the recorder's clock).
    void seen(std::int64_t us);
    void clear();

    // When the recording began and the last time it saw anything; 0 and 0 when empty.
    bool empty() const { return !started_; }
    std::int64_t startUs() const { return startUs_; }
    std::int64_t endUs() const { return endUs_; }

    // A line's history.
    bool known(int line) const { return lines_[std::size_t(line)].initial >= 0; }
    // From when on the line's levels are known: when it was first seen, or, once older changes
    // were dropped, the time of the oldest one dropped.
    std::int64_t knownFrom(int line) const { return lines_[std::size_t(line)].knownFrom; }
    std::size_t changeCount(int line) const { return lines_[std::size_t(line)].size; }
    Change change(int line, std::size_t index) const
    {
        return unpack(packedAt(lines_[std::size_t(line)], index));
    }
    std::uint64_t dropped(int line) const { return lines_[std::size_t(line)].dropped; }
    std::uint64_t droppedTotal() const { return droppedTotal_; }
    std::uint64_t changeTotal() const { return changeTotal_; }
    // The first change at or after us (changeCount when none).
    std::size_t lowerBound(int line, std::int64_t us) const;
    // The same, searched forward from index `from` in growing steps: cheap when the answer is
    // near, as it is for the next pixel column of a picture.
    std::size_t lowerBoundFrom(int line, std::size_t from, std::int64_t us) const;
    // The level at us (the starting level before the first change kept).
    bool levelAt(int line, std::int64_t us) const;
    bool level(int line) const;
    EdgeInfo edge(int line, std::size_t index) const;
    // The edge nearest to us within maxDistance, among the lines given.
    struct EdgeRef
    {
        int line = -1;
        std::size_t index = 0;
        std::int64_t us = 0;
    };
    std::optional<EdgeRef> nearestEdge(const std::vector<int> &lines, std::int64_t us,
                                       std::int64_t maxDistance) const;

    std::size_t markerCount() const { return markers_.size(); }
    const Marker &marker(std::size_t index) const { return markers_[index]; }
    std::uint64_t markersDropped() const { return markersDropped_; }
    std::size_t markerLowerBound(std::int64_t us) const;

    // A value change dump as kavro-board-host writes it: 1 us steps, one wire a line named
    // cardN_inB and cardN_outB in the scope cardN, the levels at `from` first and then every
    // change after it up to `to`. A line not known yet at `from` starts as x.
    void writeVcd(std::ostream &out, int card, std::int64_t from, std::int64_t to) const;

private:
    struct Line
    {
        std::vector<std::uint64_t> ring; // packed changes, oldest at head once full
        std::size_t head = 0;
        std::size_t size = 0;
        std::uint64_t dropped = 0;
        std::int64_t knownFrom = 0;
        std::int8_t initial = -1; // the level before the first change kept; -1 unknown
        bool last = false;        // the level now
    };
    // A change in 8 bytes: the time above, frame + 1 in nine bits, the level in the lowest.
    // Times sort as the packed words do, so a search needs no unpacking.
    static constexpr int kTimeShift = 10;
    static std::uint64_t pack(std::int64_t us, bool level, int frame)
    {
        return (std::uint64_t(us) << kTimeShift) | (std::uint64_t(frame + 1) << 1) |
               (level ? 1u : 0u);
    }
    static Change unpack(std::uint64_t packed)
    {
        return {std::int64_t(packed >> kTimeShift), (packed & 1u) != 0,
                int((packed >> 1) & 0x1FFu) - 1};
    }
    static std::uint64_t packedAt(const Line &line, std::size_t index)
    {
        std::size_t at = line.head + index;
        if (at >= line.ring.size())
            at -= line.ring.size();
        return line.ring[at];
    }
    // The first change in [lo, hi) at or after key (a packed time), else hi.
    static std::size_t firstFrom(const Line &l, std::size_t lo, std::size_t hi,
                                 std::uint64_t key);
    void push(int lineIndex, std::int64_t us, bool level, int frame);
    void note(std::int64_t us);
    std::int64_t clamp(std::int64_t us);

    int inputs_;
    int outputs_;
    std::size_t keep_;
    std::vector<Line> lines_;
    std::deque<Marker> markers_;
    std::uint64_t markersDropped_ = 0;
    std::uint64_t droppedTotal_ = 0;
    std::uint64_t changeTotal_ = 0;
    bool started_ = false;
    std::int64_t startUs_ = 0;
    std::int64_t endUs_ = 0;
};

// A value change dump as read: its one-bit wires with their changes in microseconds.
struct VcdWire
{
    std::string scope;
    std::string name;
    std::vector<std::pair<std::int64_t, char>> changes; // '0', '1', 'x' or 'z'
};
struct VcdFile
{
    std::vector<VcdWire> wires;
    std::int64_t endUs = 0; // the last time stamp
    int skippedWires = 0;   // wider than one bit, or real numbers
};
std::optional<VcdFile> parseVcd(std::istream &in, std::string *error);
// The scopes that hold a card's lines (wires named SCOPE_inB or SCOPE_outB), in file order.
std::vector<std::string> cardScopes(const VcdFile &file);
// One card of a dump as a recording; its lines are those the dump names (the others stay
// unknown), and a line is unknown while the dump says x or z.
std::unique_ptr<Recording> recordingFromVcd(const VcdFile &file, const std::string &scope,
                                            std::size_t keep = kMaxKeep);

} // namespace kavro::timeline
