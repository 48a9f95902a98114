/*
 * Holds the level history of a card's input and output lines, writes it out as value change dump
 * text and builds it back from such text. Each line keeps a ring of packed changes (time, level,
 * frame) capped at keep_, plus an initial level and the time it is known from. When a ring
 * overflows, its oldest change becomes the new initial level. Times pass through clamp, so they
 * never decrease, which keeps each ring sorted for the binary and galloping searches. parseVcd
 * reads a dump into wires, cardScopes finds scopes with card-style wire names, and
 * recordingFromVcd replays one scope's wires as masked updates into a new Recording.
 */
#include "timelinerecording.h"

#include "wire/vcdwriter.h"

#include <algorithm>
#include <cctype>
#include <istream>
#include <ostream>

namespace kavro::timeline {

namespace {

// Lines per group word: bit b of group g is line g·32+b within its side.
constexpr int kBitsPerGroup = 32;

} // namespace

bool isLinkMarker(MarkerKind kind)
{
    return kind == MarkerKind::LinkDown || kind == MarkerKind::LinkUp ||
           kind == MarkerKind::Timeouts || kind == MarkerKind::BadFrames;
}

CursorFigures cursorFigures(std::int64_t a, std::int64_t b)
{
    CursorFigures f;
    // Distance between the two cursors, whichever comes first. hz is its inverse: 250 µs gives
    // 4000 Hz, and zero distance gives 0.
    f.deltaUs = b >= a ? b - a : a - b;
    f.hz = f.deltaUs > 0 ? 1e6 / double(f.deltaUs) : 0.0;
    return f;
}

Recording::Recording(int inputs, int outputs, std::size_t keep)
    : inputs_(std::max(0, inputs)), outputs_(std::max(0, outputs)),
      keep_(std::clamp(keep, kMinKeep, kMaxKeep)), lines_(std::size_t(inputs_ + outputs_))
{
}

std::int64_t Recording::clamp(std::int64_t us)
{
    // Times never go back: the packed words stay sorted and a search stays valid.
    if (us < 0)
        us = 0;
    // With the end at 500, a time of 480 is recorded as 500.
    if (started_ && us < endUs_)
        us = endUs_;
    return us;
}

void Recording::note(std::int64_t us)
{
    // The first recorded time fixes the start.
    if (!started_) {
        started_ = true;
        startUs_ = us;
    }
    endUs_ = std::max(endUs_, us);
}

void Recording::seen(std::int64_t us)
{
    // Moves the end forward without recording a change. recordingFromVcd uses it to stretch the
    // span to a dump's last time.
    note(clamp(us));
}

void Recording::push(int lineIndex, std::int64_t us, bool level, int frame)
{
    Line &line = lines_[std::size_t(lineIndex)];
    const std::uint64_t packed = pack(us, level, frame);
    // last follows the newest level, even when this change evicts the oldest one.
    line.last = level;
    ++changeTotal_;
    if (line.size < keep_) {
        // The ring grows by appending while it is shorter than keep_ and head is 0. Otherwise the
        // slot after the newest change, wrapped around the ring, is reused.
        if (line.ring.size() < keep_ && line.head == 0) {
            line.ring.push_back(packed);
        } else {
            std::size_t at = line.head + line.size;
            if (at >= line.ring.size())
                at -= line.ring.size();
            line.ring[at] = packed;
        }
        ++line.size;
        return;
    }
    // Full: the oldest change goes, and with it what was known before it.
    const Change oldest = unpack(line.ring[line.head]);
    // With keep 3 and changes at 10, 20 and 30, a fourth change at 40 evicts the one at 10. The
    // line then starts at that change's level and is known from 10 on.
    line.initial = oldest.level ? 1 : 0;
    line.knownFrom = oldest.us;
    line.ring[line.head] = packed;
    // head moves on to the change that is now oldest.
    if (++line.head == line.ring.size())
        line.head = 0;
    ++line.dropped;
    ++droppedTotal_;
}

void Recording::update(std::int64_t us, int group, std::uint32_t inputs, std::uint32_t outputs,
                       int frame)
{
    updateMasked(us, group, inputs, outputs, ~0u, ~0u, frame);
}

void Recording::updateMasked(std::int64_t us, int group, std::uint32_t inputs,
                             std::uint32_t outputs, std::uint32_t inputMask,
                             std::uint32_t outputMask, int frame)
{
    // Negative groups are ignored.
    if (group < 0)
        return;
    us = clamp(us);
    note(us);
    // Frames outside -1 to 255 are stored as -1, unknown.
    if (frame < -1 || frame > 255)
        frame = -1;
    const auto side = [&](int first, int count, std::uint32_t word, std::uint32_t mask) {
        const int from = group * kBitsPerGroup;
        // Stops at the side's line count, so a group past the last line adds nothing. With 40
        // inputs, group 1 covers only bits 0 to 7.
        for (int bit = 0; bit < kBitsPerGroup && from + bit < count; ++bit) {
            // Bits cleared in the mask are left alone, which lets recordingFromVcd set one line at
            // a time.
            if (!((mask >> bit) & 1u))
                continue;
            const int index = first + from + bit;
            Line &line = lines_[std::size_t(index)];
            const bool level = (word >> bit) & 1u;
            // A line's first seen level becomes its initial level, not a change.
            if (line.initial < 0 && line.size == 0) {
                line.initial = level ? 1 : 0;
                line.last = level;
                line.knownFrom = us;
            } else if (level != line.last) {
                push(index, us, level, frame);
            }
        }
    };
    side(0, inputs_, inputs, inputMask);
    side(inputs_, outputs_, outputs, outputMask);
}

void Recording::addMarker(Marker marker)
{
    marker.us = clamp(marker.us);
    note(marker.us);
    // Markers are capped at kMarkerKeep: the oldest is dropped and counted.
    if (markers_.size() >= kMarkerKeep) {
        markers_.pop_front();
        ++markersDropped_;
    }
    markers_.push_back(marker);
}

void Recording::setKeep(std::size_t keep)
{
    keep = std::clamp(keep, kMinKeep, kMaxKeep);
    if (keep == keep_)
        return;
    for (int i = 0; i < lineCount(); ++i) {
        Line &line = lines_[std::size_t(i)];
        std::vector<std::uint64_t> kept;
        // Shrinking keeps the newest changes, and the last dropped one becomes the initial level,
        // as in push. Growing drops nothing. Either way the ring is rewritten oldest first with
        // head 0.
        const std::size_t drop = line.size > keep ? line.size - keep : 0;
        if (drop > 0) {
            const Change last = unpack(packedAt(line, drop - 1));
            line.initial = last.level ? 1 : 0;
            line.knownFrom = last.us;
            line.dropped += drop;
            droppedTotal_ += drop;
        }
        kept.reserve(line.size - drop);
        for (std::size_t k = drop; k < line.size; ++k)
            kept.push_back(packedAt(line, k));
        line.ring = std::move(kept);
        line.head = 0;
        line.size = line.ring.size();
    }
    keep_ = keep;
}

void Recording::clear()
{
    // Rebuilds with the same shape and keep, discarding every change, marker and counter.
    const std::size_t keep = keep_;
    *this = Recording(inputs_, outputs_, keep);
}

std::size_t Recording::lowerBound(int line, std::int64_t us) const
{
    const Line &l = lines_[std::size_t(line)];
    // The key puts the time in the packed word's time position with all lower bits zero. It
    // therefore sorts before any change at that time, and the result is the first change at or
    // after us.
    if (us <= 0)
        return 0;
    return firstFrom(l, 0, l.size, std::uint64_t(us) << kTimeShift);
}

std::size_t Recording::firstFrom(const Line &l, std::size_t lo, std::size_t hi,
                                 std::uint64_t key)
{
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (packedAt(l, mid) < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

std::size_t Recording::lowerBoundFrom(int line, std::size_t from, std::int64_t us) const
{
    const Line &l = lines_[std::size_t(line)];
    const std::uint64_t key = us <= 0 ? 0 : std::uint64_t(us) << kTimeShift;
    // from is already at or past the answer, capped at the line's size.
    if (from >= l.size || packedAt(l, from) >= key)
        return std::min(from, l.size);
    // packedAt(lo) < key all along; hi is past the answer.
    std::size_t lo = from;
    std::size_t step = 1;
    std::size_t hi = from + 1;
    // Gallops forward from an index known to be earlier, doubling the step each time, so a nearby
    // answer costs few probes. It then bisects the last gap.
    while (hi < l.size && packedAt(l, hi) < key) {
        lo = hi;
        step *= 2;
        hi = lo + step;
    }
    // lo is known to lie before the key, so the bisection starts just after it.
    return firstFrom(l, lo + 1, std::min(hi, l.size), key);
}

bool Recording::levelAt(int line, std::int64_t us) const
{
    const std::size_t upTo = lowerBound(line, us + 1); // changes at us count
    // With no change up to us, the level is the initial one, which reads false while unknown
    // (negative).
    if (upTo == 0)
        return lines_[std::size_t(line)].initial > 0;
    return change(line, upTo - 1).level;
}

bool Recording::level(int line) const
{
    return lines_[std::size_t(line)].last;
}

EdgeInfo Recording::edge(int line, std::size_t index) const
{
    const Change c = change(line, index);
    EdgeInfo e;
    e.us = c.us;
    e.level = c.level;
    e.frame = c.frame;
    // At either end of the ring, before or after keeps EdgeInfo's default.
    if (index > 0)
        e.before = c.us - change(line, index - 1).us;
    if (index + 1 < changeCount(line))
        e.after = change(line, index + 1).us - c.us;
    return e;
}

std::optional<Recording::EdgeRef>
Recording::nearestEdge(const std::vector<int> &lines, std::int64_t us,
                       std::int64_t maxDistance) const
{
    std::optional<EdgeRef> best;
    // Starts just past maxDistance, so only edges within it can win. On a tie, the first edge
    // found is kept.
    std::int64_t bestDistance = maxDistance + 1;
    for (int line : lines) {
        if (line < 0 || line >= lineCount())
            continue;
        const std::size_t i = lowerBound(line, us);
        // The candidates are the last change before us and the first change at or after it.
        for (std::size_t k : {i - 1, i}) {
            if (k >= changeCount(line)) // i - 1 wraps for i == 0
                continue;
            const std::int64_t t = change(line, k).us;
            const std::int64_t d = t > us ? t - us : us - t;
            if (d < bestDistance) {
                bestDistance = d;
                best = EdgeRef{line, k, t};
            }
        }
    }
    return best;
}

std::size_t Recording::markerLowerBound(std::int64_t us) const
{
    return std::size_t(std::lower_bound(markers_.begin(), markers_.end(), us,
                                        [](const Marker &m, std::int64_t t) { return m.us < t; }) -
                       markers_.begin());
}

void Recording::writeVcd(std::ostream &out, int card, std::int64_t from, std::int64_t to) const
{
    // The order of from and to does not matter.
    if (to < from)
        std::swap(from, to);
    const std::string scope = "card" + std::to_string(card);
    out << "$version KAVRO tester timeline $end\n$timescale 1 us $end\n";
    out << "$scope module " << scope << " $end\n";
    std::vector<std::string> ids;
    for (int line = 0; line < lineCount(); ++line) {
        // Each line gets a short identifier from VcdWriter and a name such as card3_in5 or
        // card3_out0.
        ids.push_back(wire::VcdWriter::identifier(std::size_t(line)));
        out << "$var wire 1 " << ids.back() << ' ' << scope << (isOutput(line) ? "_out" : "_in")
            << bitOf(line) << " $end\n";
    }
    out << "$upscope $end\n$enddefinitions $end\n";

    struct Item
    {
        std::int64_t us;
        int line;
        char value;
    };
    std::vector<Item> items;
    out << '#' << from << "\n$dumpvars\n";
    for (int line = 0; line < lineCount(); ++line) {
        // A line known at or before from dumps its level at from; any other line dumps x.
        const bool isKnown = known(line) && knownFrom(line) <= from;
        out << (isKnown ? (levelAt(line, from) ? '1' : '0') : 'x') << ids[std::size_t(line)]
            << '\n';
        // A line first known inside the range gets its starting level at its knownFrom time.
        if (!isKnown && known(line) && knownFrom(line) <= to)
            items.push_back({knownFrom(line), line, levelAt(line, knownFrom(line)) ? '1' : '0'});
        // Starts after from, since the levels at from are already in $dumpvars.
        for (std::size_t i = lowerBound(line, from + 1); i < changeCount(line); ++i) {
            const Change c = change(line, i);
            if (c.us > to)
                break;
            // For a line known only later, a change exactly at knownFrom is already covered by the
            // item above.
            if (c.us > knownFrom(line) || isKnown)
                items.push_back({c.us, line, c.level ? '1' : '0'});
        }
    }
    out << "$end\n";
    // Lines were gathered one after another; the dump wants time order, and within one time
    // the order of the lines.
    std::stable_sort(items.begin(), items.end(),
                     [](const Item &x, const Item &y) { return x.us < y.us; });
    // A time mark is written only when the time moves. The final mark stretches the dump out to
    // the end of the range.
    std::int64_t stamped = from;
    for (const Item &item : items) {
        if (item.us != stamped) {
            out << '#' << item.us << '\n';
            stamped = item.us;
        }
        out << item.value << ids[std::size_t(item.line)] << '\n';
    }
    if (to > stamped)
        out << '#' << to << '\n';
}

// Reading a dump.

namespace {

// The factor from the dump's time unit to microseconds, as a fraction num/den.
bool timescale(const std::string &text, std::int64_t *num, std::int64_t *den)
{
    std::string digits;
    std::string unit;
    // Splits the digits from the unit whatever the spacing: "10 ns" gives 10 and ns, so num is 10
    // and den is 1000.
    for (char ch : text) {
        if (std::isdigit(static_cast<unsigned char>(ch)))
            digits += ch;
        else if (!std::isspace(static_cast<unsigned char>(ch)))
            unit += ch;
    }
    // Only 1, 10 or 100 are accepted as multipliers.
    if (digits.empty() || (digits != "1" && digits != "10" && digits != "100"))
        return false;
    const std::int64_t n = std::stoll(digits);
    struct Unit
    {
        const char *name;
        std::int64_t num;
        std::int64_t den;
    };
    static const Unit units[] = {{"s", 1000000, 1}, {"ms", 1000, 1}, {"us", 1, 1},
                                 {"ns", 1, 1000},   {"ps", 1, 1000000}, {"fs", 1, 1000000000}};
    for (const Unit &u : units) {
        if (unit == u.name) {
            *num = u.num * n;
            *den = u.den;
            return true;
        }
    }
    return false;
}

// SCOPE_inB / SCOPE_outB (or the bare inB / outB) of the scope given: whether output, and B.
bool cardLine(const std::string &scope, const std::string &name, bool *output, int *bit)
{
    std::string rest = name;
    // The scope prefix is stripped when present. Scope card3 with name card3_out12 gives output
    // bit 12, and a bare in7 gives input bit 7.
    if (rest.compare(0, scope.size() + 1, scope + "_") == 0)
        rest = rest.substr(scope.size() + 1);
    std::string digits;
    if (rest.compare(0, 3, "out") == 0) {
        *output = true;
        digits = rest.substr(3);
    } else if (rest.compare(0, 2, "in") == 0) {
        *output = false;
        digits = rest.substr(2);
    } else {
        return false;
    }
    // The bit number must be one to four digits.
    if (digits.empty() || digits.size() > 4 ||
        !std::all_of(digits.begin(), digits.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return false;
    *bit = std::stoi(digits);
    return true;
}

} // namespace

std::optional<VcdFile> parseVcd(std::istream &in, std::string *error)
{
    const auto fail = [error](const std::string &why) -> std::optional<VcdFile> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    VcdFile file;
    std::vector<std::string> scopes;
    // Identifier codes to the wires they name; one code may name several wires.
    std::vector<std::pair<std::string, std::size_t>> ids;
    std::int64_t num = 1;
    std::int64_t den = 1;
    std::int64_t now = 0;
    bool definitions = true;
    bool sawTime = false;
    std::string word;

    // Collects the words up to $end, joined by spaces, or skips them when text is null.
    const auto readUntilEnd = [&in](std::string *text) {
        std::string w;
        while (in >> w && w != "$end") {
            if (text) {
                if (!text->empty())
                    *text += ' ';
                *text += w;
            }
        }
    };
    // One code may name several wires, and each of them gets the value. A second value at the same
    // time replaces the first, so each time keeps one value per wire.
    const auto valueOf = [&](const std::string &id, char value) {
        for (const auto &[code, wire] : ids) {
            if (code == id) {
                auto &changes = file.wires[wire].changes;
                if (!changes.empty() && changes.back().first == now)
                    changes.back().second = value;
                else
                    changes.emplace_back(now, value);
            }
        }
    };

    while (in >> word) {
        if (word[0] == '$') {
            if (word == "$timescale") {
                std::string text;
                readUntilEnd(&text);
                if (!timescale(text, &num, &den))
                    return fail("unknown time scale: " + text);
            } else if (word == "$scope") {
                std::string text;
                readUntilEnd(&text);
                const auto space = text.find(' ');
                // The scope's name is the word after its type: "module card3" gives card3.
                scopes.push_back(space == std::string::npos ? text : text.substr(space + 1));
            } else if (word == "$upscope") {
                readUntilEnd(nullptr);
                if (!scopes.empty())
                    scopes.pop_back();
            } else if (word == "$var") {
                std::string type, width, id, name;
                if (!(in >> type >> width >> id >> name))
                    return fail("a $var cut short");
                readUntilEnd(nullptr); // a bit range or nothing
                // Only one-bit, non-real wires are kept; the others are counted as skipped.
                if (width != "1" || type == "real") {
                    ++file.skippedWires;
                    continue;
                }
                VcdWire wire;
                wire.scope = scopes.empty() ? std::string() : scopes.back();
                wire.name = name;
                file.wires.push_back(std::move(wire));
                ids.emplace_back(id, file.wires.size() - 1);
            } else if (word == "$enddefinitions") {
                readUntilEnd(nullptr);
                definitions = false;
            } else if (word == "$dumpvars" || word == "$dumpall" || word == "$dumpon" ||
                       word == "$dumpoff" || word == "$end") {
                // Their values follow as ordinary changes; their $end closes nothing else.
            } else {
                readUntilEnd(nullptr); // $comment, $date, $version and the like
            }
            continue;
        }
        if (definitions)
            return fail("a value before $enddefinitions: " + word);
        if (word[0] == '#') {
            std::int64_t t = 0;
            try {
                t = std::stoll(word.substr(1));
            } catch (...) {
                return fail("a bad time: " + word);
            }
            // Times are converted to µs by integer arithmetic. With a timescale of 10 ns, #250
            // gives 250·10/1000 = 2.
            t = t * num / den;
            // A time may repeat but may not go back.
            if (sawTime && t < now)
                return fail("time goes back at " + word);
            now = t;
            sawTime = true;
            file.endUs = std::max(file.endUs, now);
            continue;
        }
        const char kind = char(std::tolower(static_cast<unsigned char>(word[0])));
        // Vector and real values also skip the identifier that follows them.
        if (kind == 'b' || kind == 'r') {
            std::string id;
            in >> id; // a vector or a real: none of a card's lines
            continue;
        }
        if (kind == '0' || kind == '1' || kind == 'x' || kind == 'z') {
            if (word.size() < 2)
                return fail("a value without a wire: " + word);
            valueOf(word.substr(1), kind);
            continue;
        }
        return fail("cannot read: " + word);
    }
    if (definitions)
        return fail("no $enddefinitions");
    return file;
}

std::vector<std::string> cardScopes(const VcdFile &file)
{
    std::vector<std::string> scopes;
    // Each scope that has at least one card-style wire is listed once, in order of first
    // appearance.
    for (const VcdWire &w : file.wires) {
        bool output = false;
        int bit = 0;
        if (cardLine(w.scope, w.name, &output, &bit) &&
            std::find(scopes.begin(), scopes.end(), w.scope) == scopes.end())
            scopes.push_back(w.scope);
    }
    return scopes;
}

std::unique_ptr<Recording> recordingFromVcd(const VcdFile &file, const std::string &scope,
                                            std::size_t keep)
{
    struct Source
    {
        bool output;
        int bit;
        const VcdWire *wire;
    };
    std::vector<Source> sources;
    int inputs = 0;
    int outputs = 0;
    for (const VcdWire &w : file.wires) {
        bool output = false;
        int bit = 0;
        if (w.scope != scope || !cardLine(scope, w.name, &output, &bit))
            continue;
        sources.push_back({output, bit, &w});
        (output ? outputs : inputs) = std::max(output ? outputs : inputs, bit + 1);
    }
    if (sources.empty())
        return nullptr;
    auto recording = std::make_unique<Recording>(inputs, outputs, keep);
    // Every value of every line in time order, then fed one at a time as a report of its group.
    struct Item
    {
        std::int64_t us;
        std::size_t source;
        bool level;
    };
    std::vector<Item> items;
    for (std::size_t s = 0; s < sources.size(); ++s)
        for (const auto &[us, value] : sources[s].wire->changes)
            if (value == '0' || value == '1') // x and z: not known, nothing to draw
                items.push_back({us, s, value == '1'});
    // The stable sort keeps the order of the wires among values at the same time.
    std::stable_sort(items.begin(), items.end(),
                     [](const Item &x, const Item &y) { return x.us < y.us; });
    for (const Item &item : items) {
        const Source &s = sources[item.source];
        const int group = s.bit / kBitsPerGroup;
        const std::uint32_t mask = 1u << (s.bit % kBitsPerGroup);
        const std::uint32_t word = item.level ? mask : 0u;
        // Each item updates one line: only its bit is in the mask, so every other line is
        // untouched; the frame is -1.
        recording->updateMasked(item.us, group, s.output ? 0u : word, s.output ? word : 0u,
                                s.output ? 0u : mask, s.output ? mask : 0u, -1);
    }
    // Stretches the end to the dump's last time, even if no line changed there.
    recording->seen(file.endUs);
    return recording;
}

} // namespace kavro::timeline
