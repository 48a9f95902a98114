/*
 * Writes one trace record per link event to a C stream, either as a JSON object per line or as a
 * text line for people. write stamps each record with the microseconds since origin, the card,
 * client and peer, and counts it in records_. The event methods take their fields from the
 * describe functions and their text from commandText and cardFrameText. events passes on a
 * CommandStream's output: a frame event as a command frame, and each skipped run with its reason.
 */
#include "tracewriter.h"

#include "link/linkcodec.h"

namespace kavro::wire {

TraceWriter::TraceWriter(std::FILE *out, Format format, Clock::time_point origin,
                         const link::KeyTable &key)
    : out_(out), format_(format), origin_(origin), key_(key)
{
}

std::uint64_t TraceWriter::nowUs() const
{
    // A clock reading before origin is clamped to zero rather than wrapping in the unsigned
    // result.
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - origin_).count();
    return us < 0 ? 0 : std::uint64_t(us);
}

void TraceWriter::write(const TraceParty &who, const char *event, const Fields &fields,
                        const std::string &text)
{
    ++records_;
    const std::uint64_t t = nowUs();
    // In JSON the head fields come first, then the event's own fields, and text is ignored. In
    // text format the fields are ignored.
    if (format_ == Format::Json) {
        Fields head;
        head.add("t_us", std::int64_t(t))
            .add("card", who.card)
            .add("client", std::int64_t(who.client))
            .addText("peer", who.peer)
            .addText("event", event);
        head.append(fields);
        std::fprintf(out_, "{%s}\n", head.jsonMembers().c_str());
        return;
    }
    // Seconds padded to six places, then six microsecond digits: t = 3250001 gives "
    // 3.250001".
    std::fprintf(out_, "%6llu.%06llu card %d client %llu %s\n",
                 static_cast<unsigned long long>(t / 1000000),
                 static_cast<unsigned long long>(t % 1000000), who.card,
                 static_cast<unsigned long long>(who.client), text.c_str());
}

void TraceWriter::connected(const TraceParty &who)
{
    write(who, "connect", {}, "connected from " + who.peer);
}

void TraceWriter::disconnected(const TraceParty &who)
{
    write(who, "disconnect", {}, "disconnected");
}

void TraceWriter::commandFrame(const TraceParty &who, const std::uint8_t *frame16)
{
    const Fields described = describeCommandFrame(frame16, key_);
    Fields f;
    // dir and bytes go ahead of the decoded fields, so each JSON frame record starts with the
    // direction and the raw hex.
    f.addText("dir", "to_card").addText("bytes", hexBytes(frame16, link::kFrameSize));
    f.append(described);
    write(who, "frame", f, "-> " + commandText(described));
}

void TraceWriter::skipped(const TraceParty &who, const std::uint8_t *data, std::size_t size,
                          const char *reason)
{
    Fields f;
    f.addText("dir", "to_card")
        .addText("bytes", hexBytes(data, size))
        .add("count", std::int64_t(size))
        .addText("reason", reason);
    write(who, "skipped", f,
          "-> skipped " + std::to_string(size) + (size == 1 ? " byte (" : " bytes (") + reason +
              "): " + hexBytes(data, size, " "));
}

void TraceWriter::events(const TraceParty &who, const std::vector<CommandStream::Event> &found)
{
    for (const auto &e : found) {
        if (e.type == CommandStream::Event::Type::Frame)
            commandFrame(who, e.bytes.data());
        else
            skipped(who, e.bytes.data(), e.bytes.size(), e.reason);
    }
}

void TraceWriter::cardFrame(const TraceParty &who, const std::uint8_t *frame17)
{
    const Fields described = describeCardFrame(frame17, key_);
    Fields f;
    f.addText("dir", "to_client").addText("bytes", hexBytes(frame17, link::kCardFrameWire));
    f.append(described);
    write(who, "frame", f, "<- " + cardFrameText(described));
}

} // namespace kavro::wire
