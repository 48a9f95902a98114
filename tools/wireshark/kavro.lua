-- KAVRO protocols for Wireshark and tshark (Lua, Wireshark 4.0 and later).
--
--   kavro      the board link: scrambled 16-byte frames over TCP, port 8088
--   kavro_cfg  the device configuration protocol: text datagrams over UDP, port 23456
--
-- Other ports through "Decode As", or on the tshark command line:
--   tshark -X lua_script:kavro.lua -d tcp.port==9000,kavro -d udp.port==9001,kavro_cfg ...
-- Installed into Wireshark's global Lua plugin folder (tshark -G folders), it loads by itself.
--
-- Board link in short. Both directions are plain byte streams. A receiver finds frames with a
-- 16-byte sliding window: when byte 15 equals the sum of bytes 0 to 14 (mod 256, over the
-- bytes as sent) the window is descrambled with the key window that the frame's selector picks
-- and its header is checked. Command frames (client to card) read FA 5A 53 FF, card frames
-- (card to client) FA 5A <sequence> 00; the card writes one 0x00 after each of its frames.
-- The card is the side of the port that the protocol was registered or decoded on.

-- A second copy (one installed, the other given with -X lua_script) would fail to register the
-- same names; the first one loaded stays.
local loaded, other = pcall(Dissector.get, "kavro")
if loaded and other then
    io.stderr:write("kavro.lua: the KAVRO dissectors are loaded already; this copy is left out\n")
    return
end

local link = Proto("kavro", "KAVRO Board Link")
local cfg = Proto("kavro_cfg", "KAVRO Configuration Protocol")

local DEFAULT_TCP_PORT = 8088
local DEFAULT_UDP_PORT = 23456

-- The product's link key table (the same 14 bytes as link/keytable.h).
local DEFAULT_KEY = "4ba71de2589336c96f04b17ad52e"

local bxor = (bit32 and bit32.bxor) or bit.bxor
local band = (bit32 and bit32.band) or bit.band

----------------------------------------------------------------------------------------------
-- Names

local command_names = {
    [1] = "SetOutBit", [2] = "ClearOutBit", [4] = "CancelDelayOff", [7] = "ReadGroup",
    [8] = "ReportGroup", [9] = "Refresh", [10] = "BlankQuery", [11] = "ConfigurePulser",
    [16] = "StopAll", [17] = "WriteOutWord", [18] = "DelayOff100ms", [19] = "DelayOff500ms",
    [20] = "DelayOff1s", [21] = "SetStatus7", [22] = "SetStatus3",
}
-- Every other code is "Unknown": a value_string table cannot say that, so it is filled in.
local command_valstr = {}
for code = 0, 255 do
    command_valstr[code] = command_names[code] or "Unknown"
end

local delay_step_ms = { [18] = 100, [19] = 500, [20] = 1000 }

local KIND_GROUP_REPORT, KIND_BLANK_REPLY, KIND_PULSER_STATUS, KIND_HEARTBEAT = 0, 1, 2, 3
local kind_valstr = {
    [KIND_GROUP_REPORT] = "Group report",
    [KIND_BLANK_REPLY] = "Blank reply",
    [KIND_PULSER_STATUS] = "Pulser status",
    [KIND_HEARTBEAT] = "Heartbeat",
}
local kind_info = {
    [KIND_GROUP_REPORT] = "GroupReport",
    [KIND_BLANK_REPLY] = "BlankReply",
    [KIND_PULSER_STATUS] = "PulserStatus",
    [KIND_HEARTBEAT] = "Heartbeat",
}

-- What a status code says depends on the frame it travels in: 0x11 answers a pulser command in
-- a pulser status frame with parameter 1, but is "trains ended" plus "command accepted" in one
-- with parameter 0.
local pending_text = {
    [0x00] = "no command accepted since the last report",
    [0x01] = "command accepted",
    [0x03] = "SetStatus3 was the last command",
    [0x07] = "SetStatus7 was the last command",
}

local function status_text(status, param, kind)
    if kind == KIND_HEARTBEAT then
        return "heartbeat"
    elseif kind == KIND_BLANK_REPLY then
        return "blank reply"
    elseif kind == KIND_PULSER_STATUS then
        if param == 1 then
            return "answer to ConfigurePulser"
        end
        local rest = pending_text[band(status, 0xEF)]
        return "pulse trains ended" .. (rest and band(status, 0xEF) ~= 0 and ("; " .. rest) or "")
    end
    return pending_text[status] or "unknown"
end

local DIR_TO_CARD, DIR_TO_CLIENT = 0, 1
local dir_valstr = { [DIR_TO_CARD] = "Client to card", [DIR_TO_CLIENT] = "Card to client" }
local checksum_valstr = { [0] = "Bad", [1] = "Good" }
local level_valstr = { [0] = "Clear first", [1] = "Set first" }
local running_valstr = { [0] = "Idle", [1] = "Running" }
local pulser_param_valstr = { [0] = "Pulse trains ended", [1] = "Answer to a pulser command" }

----------------------------------------------------------------------------------------------
-- Fields

local F = {
    direction = ProtoField.uint8("kavro.direction", "Direction", base.DEC, dir_valstr),
    frame = ProtoField.bytes("kavro.frame", "Frame"),
    plain = ProtoField.bytes("kavro.plain", "Descrambled bytes 0-14"),
    header = ProtoField.bytes("kavro.header", "Header"),
    key_window = ProtoField.uint8("kavro.key_window", "Key window: K[w] to K[w+11], w"),

    code = ProtoField.uint8("kavro.code", "Command", base.DEC, command_valstr),
    selector = ProtoField.uint8("kavro.selector", "Selector", base.HEX),
    param = ProtoField.uint8("kavro.param", "Parameter", base.HEX),
    field_a = ProtoField.uint32("kavro.field_a", "Field A", base.HEX),
    field_b = ProtoField.uint32("kavro.field_b", "Field B", base.HEX),
    group = ProtoField.uint8("kavro.group", "Group", base.DEC),
    bit = ProtoField.uint32("kavro.bit", "Bit", base.DEC),
    word = ProtoField.uint32("kavro.word", "Output word", base.HEX),
    pulser_selector = ProtoField.uint8("kavro.pulser.selector", "Pulser selector", base.HEX),
    pulser_all = ProtoField.bool("kavro.pulser.all", "All pulsers"),
    pulser_number = ProtoField.uint8("kavro.pulser.number", "Pulser", base.DEC),
    start_level = ProtoField.uint8("kavro.pulser.start_level", "Start level", base.DEC,
                                   level_valstr),
    pulse_count = ProtoField.uint16("kavro.pulser.count", "Pulse count", base.DEC,
                                    { [0] = "Stop", [0xFFFF] = "Endless" }),
    set_ms = ProtoField.uint16("kavro.pulser.set_ms", "Set phase (ms)", base.DEC),
    clear_ms = ProtoField.uint16("kavro.pulser.clear_ms", "Clear phase (ms)", base.DEC),
    delay_ms = ProtoField.uint16("kavro.pulser.delay_ms", "Start delay (ms)", base.DEC),
    delay_count = ProtoField.uint8("kavro.delay.count", "Duration count", base.DEC),
    off_after_ms = ProtoField.uint32("kavro.delay.off_after_ms", "Output 0 off after (ms)",
                                     base.DEC),

    sequence = ProtoField.uint8("kavro.sequence", "Sequence", base.DEC),
    status = ProtoField.uint8("kavro.status", "Status", base.HEX),
    kind = ProtoField.uint8("kavro.kind", "Kind", base.DEC, kind_valstr),
    inputs = ProtoField.uint32("kavro.inputs", "Input word", base.HEX),
    outputs = ProtoField.uint32("kavro.outputs", "Output word", base.HEX),
    echo = ProtoField.uint8("kavro.echo", "Echoed parameter", base.HEX),
    pulser_report = ProtoField.uint8("kavro.pulser.report", "Reports", base.DEC,
                                     pulser_param_valstr),
    running = ProtoField.uint8("kavro.pulser.running", "Running", base.DEC, running_valstr),

    checksum = ProtoField.uint8("kavro.checksum", "Checksum", base.HEX),
    checksum_calc = ProtoField.uint8("kavro.checksum.calculated", "Calculated checksum",
                                     base.HEX),
    checksum_status = ProtoField.uint8("kavro.checksum.status", "Checksum status", base.DEC,
                                       checksum_valstr),
    trailer = ProtoField.bytes("kavro.trailer", "Trailer"),

    skipped = ProtoField.bytes("kavro.skipped", "Skipped bytes"),
    skipped_count = ProtoField.uint32("kavro.skipped.count", "Skipped byte count", base.DEC),
    skipped_reason = ProtoField.string("kavro.skipped.reason", "Reason"),
}
local field_list = {}
for _, f in pairs(F) do
    field_list[#field_list + 1] = f
end
link.fields = field_list

local E = {
    bad_checksum = ProtoExpert.new("kavro.bad_checksum.expert", "Bad checksum",
                                   expert.group.CHECKSUM, expert.severity.WARN),
    skipped = ProtoExpert.new("kavro.skipped.expert", "Bytes outside any frame",
                              expert.group.MALFORMED, expert.severity.WARN),
    sync_inside = ProtoExpert.new("kavro.sync_inside.expert",
                                  "Receiver synchronised inside a frame with a bad checksum",
                                  expert.group.SEQUENCE, expert.severity.NOTE),
    unknown_code = ProtoExpert.new("kavro.unknown_code.expert", "Unknown command code",
                                   expert.group.UNDECODED, expert.severity.NOTE),
}
link.experts = { E.bad_checksum, E.skipped, E.sync_inside, E.unknown_code }

----------------------------------------------------------------------------------------------
-- Preferences

link.prefs.key = Pref.string("Link key table (28 hex digits)", DEFAULT_KEY,
    "The 14-byte key table that card and clients share. Only test vectors made with " ..
    "another table need a change here.")

local key = {}

local function load_key(text)
    local k = {}
    local hex = (text or ""):gsub("[%s:%-]", "")
    if #hex ~= 28 or hex:find("[^%x]") then
        return nil
    end
    for i = 0, 13 do
        k[i] = tonumber(hex:sub(2 * i + 1, 2 * i + 2), 16)
    end
    return k
end

key = load_key(DEFAULT_KEY)

function link.prefs_changed()
    key = load_key(link.prefs.key) or load_key(DEFAULT_KEY)
end

----------------------------------------------------------------------------------------------
-- Frame arithmetic (mirrors link/linkcodec.cpp)

local function u8(x)
    return x % 256
end

local function inv(x)
    return 255 - x
end

-- b: the byte string, o: 0-based offset of the window.
local function byte_at(b, o)
    return b:byte(o + 1)
end

local function checksum_of(b, o)
    local sum = 0
    for i = 0, 14 do
        sum = sum + b:byte(o + i + 1)
    end
    return sum % 256
end

local function checksum_ok(b, o)
    return checksum_of(b, o) == b:byte(o + 16)
end

-- Card to client: the selector is byte 4.
local function descramble_card(b, o)
    local r = { b:byte(o + 1, o + 15) }
    local s = {}
    for i = 0, 14 do
        s[i] = r[i + 1]
    end
    local a = s[4]
    local w = a % 3
    local k = {}
    for i = 0, 11 do
        k[i] = key[w + i]
    end
    local p = {}
    p[0] = bxor(s[0], u8(a + k[0]))
    p[1] = bxor(s[1], u8(inv(a) - k[1]))
    p[2] = bxor(s[2], bxor(s[0], k[2]))
    p[3] = bxor(s[3], u8(inv(k[3]) + inv(s[0])))
    p[4] = a
    p[5] = bxor(s[5], bxor(inv(k[5]), s[2]))
    p[6] = bxor(s[6], u8(k[4] - s[1]))
    p[7] = bxor(s[7], u8(k[5] * s[5]))
    p[8] = bxor(s[8], u8(a + k[5]))
    p[9] = bxor(s[9], u8(inv(a) - k[6]))
    p[10] = bxor(s[10], bxor(s[0], k[7]))
    p[11] = bxor(s[11], u8(inv(k[8]) + inv(s[0])))
    p[12] = bxor(s[12], bxor(inv(k[9]), s[2]))
    p[13] = bxor(s[13], u8(k[10] - s[1]))
    p[14] = bxor(s[14], u8(k[11] - s[1]))
    return p, w
end

-- Client to card: the selector is byte 5.
local function descramble_command(b, o)
    local raw = { b:byte(o + 1, o + 15) }
    local r = {}
    for i = 0, 14 do
        r[i] = raw[i + 1]
    end
    local s = r[5]
    local w = s % 3
    local k = {}
    for i = 0, 11 do
        k[i] = key[w + i]
    end
    local d = {}
    d[0] = bxor(r[0], u8(k[0] + s))
    d[1] = bxor(r[1], u8(inv(s) - k[1]))
    d[2] = bxor(r[2], bxor(r[0], k[2]))
    d[3] = bxor(r[3], u8(inv(k[3]) + inv(r[0])))
    d[4] = bxor(r[4], u8(k[4] - r[1]))
    d[5] = s
    d[6] = bxor(r[6], bxor(inv(k[5]), r[2]))
    d[7] = bxor(r[7], u8(k[5] * s))
    d[8] = bxor(r[8], u8(s + k[5]))
    d[9] = bxor(r[9], u8(inv(s) - k[6]))
    d[10] = bxor(r[10], bxor(r[0], k[7]))
    d[11] = bxor(r[11], u8(inv(k[8]) + inv(r[0])))
    d[12] = bxor(r[12], u8(k[9] - r[1]))
    d[13] = bxor(r[13], bxor(inv(k[10]), r[2]))
    d[14] = bxor(r[14], bxor(inv(k[11]), r[2]))
    return d, w
end

local function descramble(b, o, to_client)
    if to_client then
        return descramble_card(b, o)
    end
    return descramble_command(b, o)
end

local function header_ok(p, to_client)
    if p[0] ~= 0xFA or p[1] ~= 0x5A then
        return false
    end
    if to_client then
        return p[3] == 0x00
    end
    return p[2] == 0x53 and p[3] == 0xFF
end

local function be32(p, i)
    return ((p[i] * 256 + p[i + 1]) * 256 + p[i + 2]) * 256 + p[i + 3]
end

local function be16(p, i)
    return p[i] * 256 + p[i + 1]
end

local function card_kind(status)
    if status == 0xFF then
        return KIND_HEARTBEAT
    elseif band(status, 0x10) ~= 0 then
        return KIND_PULSER_STATUS
    elseif status == 0x09 then
        return KIND_BLANK_REPLY
    end
    return KIND_GROUP_REPORT
end

----------------------------------------------------------------------------------------------
-- Finding frames in one direction of the stream
--
-- The dissector walks the bytes exactly as the receiver of that direction does, so that the
-- tree shows what the receiver made of them:
--
--   client to card (the card's receive window): a window whose checksum matches is consumed
--   whole, 16 bytes: a frame when its header reads FA 5A 53 FF, else 16 skipped bytes,
--   "bad header". A window whose checksum does not match costs its first byte, "bad checksum".
--
--   card to client (the board library's reader): a window is taken only when both its checksum
--   and its header FA 5A xx 00 match; otherwise its first byte is dropped ("bad header" when
--   the checksum matched). A 0x00 right after a frame is the frame's trailer.
--
-- Consecutive dropped bytes with the same reason are shown as one run of skipped bytes.
--
-- Frames with a bad checksum. A window whose checksum is wrong but whose descrambled header
-- reads right is what a user looks for (a damaged frame, or a sender with a checksum bug), so
-- it is shown as a frame, with its fields, checksum status "Bad" and an expert warning, not as
-- anonymous skipped bytes. The receiver still drops those bytes one by one, and that must not
-- be hidden, so:
--   * the frame also carries kavro.skipped.reason "bad checksum" and kavro.skipped.count: a
--     filter on kavro.skipped.reason finds every byte the receiver dropped, frames included;
--   * it is shown as a frame only where the receiver drops all of its bytes anyway. The card
--     takes any later window whose checksum matches, and such a window starting inside the
--     damaged frame (about one chance in 256 per byte) makes it lose step with the frames
--     after it. So a command frame with a bad checksum needs the 15 windows that start inside
--     it; the dissector waits for the 15 bytes after it, and if one of those windows
--     matches, it shows plain skipped bytes up to there (with a note) and then follows the
--     card into the misaligned window. The client reader needs checksum and header to match
--     at once (one chance in 2^32), so a card frame with a bad checksum is taken at once,
--     its 0x00 trailer included.
-- A run of skipped bytes is shown when it ends, so that it is one item; a run that grows past
-- MAX_RUN bytes (not KAVRO traffic at all, say) is shown in pieces of that size. Bytes still
-- undecided where a capture ends (an open run, a partial window, a damaged command frame still
-- waiting for the 15 bytes after it) are not shown: nothing tells the dissector that a stream
-- ended. With TCP reassembly switched off they are shown at the end of each segment as
-- skipped, "incomplete".

local MAX_RUN = 512

-- Returns the items in stream order and the number of bytes from the start that they cover;
-- the rest waits for more data, unless final is set: then it is skipped, "incomplete".
local function scan(b, n, to_client, final)
    local items = {}
    local pos = 0
    local run = nil

    local function flush_run()
        if run then
            run.len = pos - run.off
            items[#items + 1] = run
            run = nil
        end
    end

    local function skip_byte(reason, note)
        if run and run.reason ~= reason then
            flush_run()
        end
        if not run then
            run = { kind = "skip", off = pos, reason = reason }
        end
        if note and not run.note then
            run.note = note
        end
        pos = pos + 1
        if pos - run.off >= MAX_RUN then
            flush_run()
        end
    end

    local function frame(p, w, len, sum_ok)
        flush_run()
        items[#items + 1] = { kind = "frame", off = pos, len = len, plain = p, w = w,
                              sum_ok = sum_ok }
        pos = pos + len
    end

    while n - pos >= 16 do
        local sum_ok = checksum_ok(b, pos)
        local p, w = descramble(b, pos, to_client)
        local hdr_ok = header_ok(p, to_client)
        if to_client then
            if hdr_ok then
                -- Its length depends on the trailer.
                if n - pos < 17 then
                    break
                end
                frame(p, w, byte_at(b, pos + 16) == 0 and 17 or 16, sum_ok)
            else
                skip_byte(sum_ok and "bad header" or "bad checksum")
            end
        elseif sum_ok then
            if hdr_ok then
                frame(p, w, 16, true)
            else
                flush_run()
                items[#items + 1] = { kind = "skip", off = pos, len = 16, reason = "bad header" }
                pos = pos + 16
            end
        elseif hdr_ok then
            -- Would the card find a matching window inside this one?
            if n - pos < 31 then
                break
            end
            local inside = nil
            for i = 1, 15 do
                if checksum_ok(b, pos + i) then
                    inside = i
                    break
                end
            end
            if inside then
                skip_byte("bad checksum", { code = p[4], at = inside })
            else
                frame(p, w, 16, false)
            end
        else
            skip_byte("bad checksum")
        end
    end

    if final then
        flush_run()
        if pos < n then
            items[#items + 1] = { kind = "skip", off = pos, len = n - pos, reason = "incomplete" }
        end
        return items, n
    end
    -- A run still open at the end waits for the bytes that end it.
    local consumed = pos
    if run then
        consumed = run.off
    end
    return items, consumed
end

----------------------------------------------------------------------------------------------
-- Tree

local function hex32(v)
    return string.format("0x%08x", v)
end

local function bytes_text(count)
    return count == 1 and "1 byte" or (count .. " bytes")
end

local function add_checksum(tree, tvb, o, sum_ok)
    local b = tvb:raw(o, 16)
    tree:add(F.checksum, tvb(o + 15, 1))
    tree:add(F.checksum_calc, tvb(o + 15, 1), checksum_of(b, 0)):set_generated()
    local st = tree:add(F.checksum_status, tvb(o + 15, 1), sum_ok and 1 or 0)
    st:set_generated()
    if not sum_ok then
        st:add_proto_expert_info(E.bad_checksum)
    end
end

local function add_command(tree, tvb, o, p)
    local code, sel, prm = p[4], p[5], p[6]
    local a, bb = be32(p, 7), be32(p, 11)
    local name = command_valstr[code]
    local ci = tree:add(F.code, tvb(o + 4, 1), code)
    if not command_names[code] then
        ci:add_proto_expert_info(E.unknown_code)
    end
    tree:add(F.selector, tvb(o + 5, 1), sel)
    tree:add(F.param, tvb(o + 6, 1), prm)
    tree:add(F.field_a, tvb(o + 7, 4), a)
    tree:add(F.field_b, tvb(o + 11, 4), bb)

    local info = name
    if not command_names[code] then
        info = string.format("Unknown(%d) P=0x%02x A=%s B=%s", code, prm, hex32(a), hex32(bb))
    end
    if code == 1 or code == 2 then
        tree:add(F.group, tvb(o + 6, 1), prm)
        tree:add(F.bit, tvb(o + 7, 4), a)
        info = string.format("%s group=%d bit=%d", name, prm, a)
    elseif code == 7 or code == 8 then
        tree:add(F.group, tvb(o + 6, 1), prm)
        info = string.format("%s group=%d", name, prm)
    elseif code == 17 then
        tree:add(F.group, tvb(o + 6, 1), prm)
        tree:add(F.word, tvb(o + 11, 4), bb)
        info = string.format("%s group=%d word=%s", name, prm, hex32(bb))
    elseif code == 10 then
        info = string.format("%s P=0x%02x", name, prm)
    elseif code == 11 then
        local st = tree:add(F.pulser_selector, tvb(o + 6, 1), prm)
        local all = band(prm, 0x0F) == 0x0F
        local level = band(prm, 0xF0) ~= 0 and 1 or 0
        st:add(F.pulser_all, tvb(o + 6, 1), all)
        local who = "all"
        if not all then
            st:add(F.pulser_number, tvb(o + 6, 1), band(prm, 0x07))
            who = tostring(band(prm, 0x07))
        end
        st:add(F.start_level, tvb(o + 6, 1), level)
        local count, set_ms = be16(p, 7), be16(p, 9)
        local clear_ms, delay_ms = be16(p, 11), be16(p, 13)
        tree:add(F.pulse_count, tvb(o + 7, 2), count)
        tree:add(F.set_ms, tvb(o + 9, 2), set_ms)
        tree:add(F.clear_ms, tvb(o + 11, 2), clear_ms)
        tree:add(F.delay_ms, tvb(o + 13, 2), delay_ms)
        info = string.format("%s pulser=%s level=%d count=%d set=%dms clear=%dms delay=%dms",
                             name, who, level, count, set_ms, clear_ms, delay_ms)
    elseif delay_step_ms[code] then
        tree:add(F.delay_count, tvb(o + 6, 1), prm)
        local off = prm * delay_step_ms[code]
        tree:add(F.off_after_ms, tvb(o + 6, 1), off):set_generated()
        info = string.format("%s count=%d off_after=%dms", name, prm, off)
    end
    return "Cmd " .. info
end

local function add_card(tree, tvb, o, p)
    local seq, sel, status, prm = p[2], p[4], p[5], p[6]
    local kind = card_kind(status)
    tree:add(F.sequence, tvb(o + 2, 1), seq)
    tree:add(F.selector, tvb(o + 4, 1), sel)
    tree:add(F.status, tvb(o + 5, 1), status)
        :append_text(" (" .. status_text(status, prm, kind) .. ")")
    tree:add(F.param, tvb(o + 6, 1), prm)
    tree:add(F.kind, tvb(o + 5, 1), kind):set_generated()

    local info = string.format("Card Seq=%d Status=0x%02x %s", seq, status, kind_info[kind])
    if kind == KIND_GROUP_REPORT then
        local inputs, outputs = be32(p, 7), be32(p, 11)
        tree:add(F.group, tvb(o + 6, 1), prm)
        tree:add(F.inputs, tvb(o + 7, 4), inputs)
        tree:add(F.outputs, tvb(o + 11, 4), outputs)
        info = info .. string.format(" group=%d in=%s out=%s", prm, hex32(inputs), hex32(outputs))
    elseif kind == KIND_BLANK_REPLY then
        tree:add(F.echo, tvb(o + 6, 1), prm)
        info = info .. string.format(" P=0x%02x", prm)
    elseif kind == KIND_PULSER_STATUS then
        tree:add(F.pulser_report, tvb(o + 6, 1), prm)
        local flags = {}
        for i = 0, 7 do
            local v = p[7 + i]
            local item = tree:add(F.running, tvb(o + 7 + i, 1), v)
            item:set_text(string.format("Pulser %d: %s (%d)", i, running_valstr[v] or "?", v))
            flags[#flags + 1] = tostring(v)
        end
        info = info .. " running=" .. table.concat(flags)
    end
    return info
end

-- generated: the bytes are a frame with a bad checksum, which its receiver drops all the same.
local function add_skip_fields(tree, tvb, off, len, reason, generated)
    local ci = tree:add(F.skipped_count, tvb(off, len), len)
    local ri = tree:add(F.skipped_reason, tvb(off, len), reason)
    if generated then
        ci:set_generated()
        ri:set_generated()
        ri:append_text(" (the receiver drops these bytes)")
    end
end

local function show_frame(item, tvb, root, to_client)
    local o, p = item.off, item.plain
    local tree = root:add(link, tvb(o, item.len))
    tree:add(F.direction, to_client and DIR_TO_CLIENT or DIR_TO_CARD):set_generated()
    tree:add(F.frame, tvb(o, 16))
    local plain = {}
    for i = 0, 14 do
        plain[i + 1] = string.char(p[i])
    end
    plain = table.concat(plain)
    tree:add(F.plain, tvb(o, 15), plain):set_generated()
    tree:add(F.header, tvb(o, 4), plain:sub(1, 4))
    tree:add(F.key_window, tvb(o + (to_client and 4 or 5), 1), item.w):set_generated()

    local info
    if to_client then
        info = add_card(tree, tvb, o, p)
        tree:set_text(string.format("KAVRO card frame, %s", kind_valstr[card_kind(p[5])]))
    else
        info = add_command(tree, tvb, o, p)
        tree:set_text(string.format("KAVRO command frame, %s", command_valstr[p[4]]))
    end
    add_checksum(tree, tvb, o, item.sum_ok)
    if not item.sum_ok then
        tree:append_text(" [bad checksum]")
        info = info .. " [bad checksum]"
        -- The receiver drops these bytes; say so in the fields that mark dropped bytes.
        add_skip_fields(tree, tvb, o, item.len, "bad checksum", true)
    end
    if item.len == 17 then
        tree:add(F.trailer, tvb(o + 16, 1))
    end
    return info
end

local function show_skip(item, tvb, root, to_client)
    local tree = root:add(link, tvb(item.off, item.len))
    tree:set_text(string.format("KAVRO skipped bytes: %d (%s)", item.len, item.reason))
    tree:add(F.direction, to_client and DIR_TO_CLIENT or DIR_TO_CARD):set_generated()
    local si = tree:add(F.skipped, tvb(item.off, item.len))
    si:add_proto_expert_info(E.skipped, string.format("%s outside any frame (%s)",
                                                      bytes_text(item.len), item.reason))
    add_skip_fields(tree, tvb, item.off, item.len, item.reason, false)
    if item.note then
        si:add_proto_expert_info(E.sync_inside, string.format(
            "The card synchronised inside a %s command frame with a bad checksum that starts " ..
            "here: a window %s into it has a matching checksum",
            command_valstr[item.note.code], bytes_text(item.note.at)))
    end
    return string.format("Skipped %s (%s)", bytes_text(item.len), item.reason)
end

----------------------------------------------------------------------------------------------
-- Board link dissector

local function direction_is_to_client(pinfo)
    local port = pinfo.match_uint
    if port == pinfo.src_port and port ~= pinfo.dst_port then
        return true
    elseif port == pinfo.dst_port and port ~= pinfo.src_port then
        return false
    end
    -- Not called through the port table: take the lower port as the card's.
    return pinfo.src_port < pinfo.dst_port
end

local f_tcp_len = Field.new("tcp.len")

-- Bytes of this call's data that came from earlier segments: a reassembled buffer ends with
-- the whole of the current segment, since more data is always asked for a segment at a time.
local function bytes_from_earlier_segments(n)
    local lens = { f_tcp_len() }
    local seg = lens[#lens]
    if not seg then
        return 0
    end
    return n - seg.value
end

function link.dissector(tvb, pinfo, root)
    local n = tvb:len()
    if n == 0 then
        return 0
    end
    local to_client = direction_is_to_client(pinfo)
    local b = tvb:raw(0, n)
    local items, consumed = scan(b, n, to_client, pinfo.can_desegment == 0)

    -- Asking for more data from an offset inside the bytes of earlier segments makes TCP
    -- extend this reassembly and call again from the start, with the tree already filled;
    -- so in that case nothing is shown now, all of it comes with the next segment.
    if consumed < n and consumed > 0 and consumed <= bytes_from_earlier_segments(n) then
        items = {}
        consumed = 0
    end

    if #items > 0 then
        pinfo.cols.protocol = "KAVRO"
        local texts = {}
        for _, item in ipairs(items) do
            if item.kind == "frame" then
                texts[#texts + 1] = show_frame(item, tvb, root, to_client)
            else
                texts[#texts + 1] = show_skip(item, tvb, root, to_client)
            end
        end
        local text = table.concat(texts, " | ")
        -- Called again for the rest of a segment, the column holds our earlier text already.
        local current = tostring(pinfo.cols.info)
        if current:find("Cmd ", 1, true) or current:find("Card Seq=", 1, true)
            or current:find("Skipped ", 1, true) then
            pinfo.cols.info:append(" | " .. text)
        else
            pinfo.cols.info:set(text)
        end
    end

    if consumed < n then
        pinfo.desegment_offset = consumed
        pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
    end
    return n
end

local tcp_table = DissectorTable.get("tcp.port")
tcp_table:add(DEFAULT_TCP_PORT, link)

----------------------------------------------------------------------------------------------
-- Configuration protocol over UDP

local CF = {
    kind = ProtoField.string("kavro_cfg.kind", "Message"),
    command = ProtoField.string("kavro_cfg.command", "Command"),
    response = ProtoField.string("kavro_cfg.response", "Response"),
    target_mac = ProtoField.string("kavro_cfg.target_mac", "Addressed MAC"),
    mac = ProtoField.string("kavro_cfg.mac", "MAC"),
    ip = ProtoField.string("kavro_cfg.ip", "IP"),
    mask = ProtoField.string("kavro_cfg.mask", "Subnet mask"),
    gateway = ProtoField.string("kavro_cfg.gateway", "Gateway"),
    port = ProtoField.string("kavro_cfg.port", "Port"),
    result = ProtoField.string("kavro_cfg.result", "Result"),
    extra = ProtoField.string("kavro_cfg.extra", "Further field"),
}
local cfg_list = {}
for _, f in pairs(CF) do
    cfg_list[#cfg_list + 1] = f
end
cfg.fields = cfg_list

local CE = {
    unknown = ProtoExpert.new("kavro_cfg.unknown.expert", "Not a message of the protocol",
                              expert.group.UNDECODED, expert.severity.NOTE),
    invalid = ProtoExpert.new("kavro_cfg.invalid.expert", "Value refused: INVALID_FORMAT",
                              expert.group.RESPONSE_CODE, expert.severity.NOTE),
}
cfg.experts = { CE.unknown, CE.invalid }

-- The value field of each set command, in requests and replies.
local setting_field = {
    SET_IP = CF.ip, SET_MAC = CF.mac, SET_SUBNETMASK = CF.mask, SET_GATEWAY = CF.gateway,
}

-- Splits at every ";" and keeps empty fields; returns { {off, len, text}, ... }.
local function split_fields(s)
    local out = {}
    local start = 1
    while true do
        local semi = s:find(";", start, true)
        local stop = semi and semi - 1 or #s
        out[#out + 1] = { off = start - 1, len = stop - start + 1, text = s:sub(start, stop) }
        if not semi then
            break
        end
        start = semi + 1
    end
    return out
end

local function add_text(tree, tvb, field, f)
    if f.len > 0 then
        return tree:add(field, tvb(f.off, f.len), f.text)
    end
    -- An empty field: point at the separator in front of it.
    local at = f.off > 0 and f.off - 1 or 0
    return tree:add(field, tvb(at, 1), "")
end

function cfg.dissector(tvb, pinfo, root)
    local n = tvb:len()
    if n == 0 then
        return 0
    end
    local s = tvb:raw(0, n)
    local fields = split_fields(s)
    local first = fields[1].text
    local is_request = first:sub(1, 4) == "CMD:"
    local is_reply = first:sub(1, 5) == "RESP:"
    if not is_request and not is_reply then
        return 0
    end
    pinfo.cols.protocol = "KAVRO-CFG"
    local tree = root:add(cfg, tvb())
    local name = is_request and first:sub(5) or first:sub(6)
    tree:add(CF.kind, tvb(0, fields[1].len), is_request and "Request" or "Response")
        :set_generated()
    add_text(tree, tvb, is_request and CF.command or CF.response, fields[1])

    local used = 1
    local info = first
    if is_request and name == "GET_INFO" then
        info = "Request GET_INFO"
    elseif is_request and setting_field[name] then
        local m = fields[2] or { off = n, len = 0, text = "" }
        local v = fields[3] or { off = n, len = 0, text = "" }
        if fields[2] then
            add_text(tree, tvb, CF.target_mac, m)
        end
        if fields[3] then
            add_text(tree, tvb, setting_field[name], v)
        end
        used = 3
        info = string.format("Request %s mac=%s value=%s", name, m.text, v.text)
    elseif is_reply and name == "INFO" then
        local order = { CF.mac, CF.ip, CF.mask, CF.gateway, CF.port }
        for i, field in ipairs(order) do
            if fields[i + 1] then
                add_text(tree, tvb, field, fields[i + 1])
            end
        end
        used = 6
        local function t(i) return fields[i] and fields[i].text or "" end
        info = string.format("Response INFO mac=%s ip=%s mask=%s gw=%s port=%s", t(2), t(3),
                             t(4), t(5), t(6))
    elseif is_reply and setting_field[name] then
        if fields[2] then add_text(tree, tvb, CF.target_mac, fields[2]) end
        if fields[3] then add_text(tree, tvb, setting_field[name], fields[3]) end
        local result = fields[4]
        if result then
            local ri = add_text(tree, tvb, CF.result, result)
            if result.text == "INVALID_FORMAT" then
                ri:add_proto_expert_info(CE.invalid)
            end
        end
        used = 4
        info = string.format("Response %s mac=%s value=%s %s", name,
                             fields[2] and fields[2].text or "",
                             fields[3] and fields[3].text or "",
                             result and result.text or "")
    else
        tree:add_proto_expert_info(CE.unknown)
        info = info .. " (unknown)"
    end
    -- Fields past the ones the message uses are ignored by the card; the tester ends its
    -- GET_INFO with ";", which makes an empty one that is not worth a line.
    for i = used + 1, #fields do
        if fields[i].len > 0 then
            add_text(tree, tvb, CF.extra, fields[i])
        end
    end
    pinfo.cols.info:set(info)
    return n
end

local udp_table = DissectorTable.get("udp.port")
udp_table:add(DEFAULT_UDP_PORT, cfg)
