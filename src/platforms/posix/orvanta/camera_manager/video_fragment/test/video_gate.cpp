/*
 * Plays the receiving end of the video link: it opens sealed datagrams, gathers fragments into
 * frames by session, answers with acknowledgements and retransmission requests, and finally
 * decodes what arrived whole. Gate::bind has to succeed before Gate::run, whose loop sends due
 * replies, asks for missing fragments and then takes in one datagram at a time. Sessions and
 * summary are plain data written by that loop, with a few counters also stored separately as they
 * change. Gate::finish therefore belongs after run has returned, an order that GateThread keeps by
 * joining its thread first.
 */
#include "video_gate.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "orvanta/containers/text.h"

namespace video_gate {

namespace {

// The layout, from the gate's side.
constexpr size_t kClear = 5;
constexpr size_t kNonce = 12;
// GCM makes tags of 16 bytes; this layout carries the first 12, so gcm_open has to name the length
// when it sets the tag.
constexpr size_t kTag = 12;
// Five bytes of record header, an id and a four-byte size, and 21 bytes of fields.
constexpr size_t kControlRecord = 26;
// Five bytes of record header and 9 bytes of fields; the payload follows in the same sealed block
// without a header of its own.
constexpr size_t kInfoRecord = 14;
constexpr size_t kOverhead = kClear + 2 * (kNonce + kTag) + kControlRecord + kInfoRecord;  // 93
constexpr size_t kMaxDatagram = 1500;
constexpr size_t kChunk = 1400;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
    // Each byte is widened before the shift: as a plain int, a top byte of 128 or more shifted by
    // 24 would not fit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// Opens one AES-128-GCM block and returns true only if its tag matches. The plaintext is written
// before the tag is checked, so after false the contents of plain must not be used. No additional
// data is passed in, which is why the clear bytes of a datagram can change without a refusal.
bool gcm_open(const Key& key, const uint8_t* nonce, const uint8_t* cipher, size_t len, const uint8_t* tag,
              uint8_t* plain) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int out_len = 0;
    // The order counts: the cipher is chosen first, then the nonce length, and only then the key
    // and nonce, which are read by that length. The first step to fail stops the chain, so a null
    // context goes no further.
    bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonce), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx, plain, &out_len, cipher, static_cast<int>(len)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag), const_cast<uint8_t*>(tag)) == 1;
    int final_len = 0;
    // The tag is compared here, so it has to be set before this call.
    ok = ok && EVP_DecryptFinal_ex(ctx, plain + out_len, &final_len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

}  // namespace

// Microseconds of a clock that setting the system time does not move. Only differences between two
// values mean anything.
int64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Without a default branch the compiler can warn when a new result has no text; the last return
// serves values outside the enumeration.
const char* to_string(OpenResult r) {
    switch (r) {
        case OpenResult::ok: return "ok";
        case OpenResult::too_short: return "too short";
        case OpenResult::too_long: return "too long";
        case OpenResult::control_refused: return "control block refused";
        case OpenResult::control_header: return "control record header";
        case OpenResult::fragment_refused: return "fragment block refused";
        case OpenResult::fragment_header: return "fragment record header";
    }
    return "?";
}

// Checks a datagram from the outside in and returns the first thing wrong. Fields are filled along
// the way, so out is complete only with OpenResult::ok; a refused control block, for example,
// still leaves the address and camera type set.
OpenResult open_datagram(const Key& key, const uint8_t* data, size_t len, Datagram& out) {
    // Must come first: it keeps the fixed offsets below inside the buffer and len - kOverhead from
    // going below zero. Exactly 93 bytes pass, with an empty payload.
    if (len < kOverhead) {
        return OpenResult::too_short;
    }
    if (len > kMaxDatagram) {
        return OpenResult::too_long;
    }
    out.ornet_addr = le32(data);
    out.camera_type = data[4];

    uint8_t control[kControlRecord];
    const uint8_t* p = data + kClear;
    // The nonce is at 5, the record at 17 and the tag at 43.
    if (!gcm_open(key, p, p + kNonce, kControlRecord, p + kNonce + kControlRecord, control)) {
        return OpenResult::control_refused;
    }
    // The size field does not count the five header bytes: 26 - 5 = 21.
    if (control[0] != 0x0F || le32(control + 1) != 21) {
        return OpenResult::control_header;
    }
    out.control_sequence = le32(control + 5);
    out.minimal_roundtrip = le32(control + 9);
    out.maximum_roundtrip = le32(control + 13);
    out.flight_id = static_cast<int32_t>(le32(control + 17));
    out.bitrate_est = le32(control + 21);
    out.video_format = control[25];

    p += kNonce + kControlRecord + kTag;  // 55
    // The sealed block holds the record and the payload: a datagram of 393 bytes gives 393 - 93 +
    // 14 = 314, of which 300 are payload.
    const size_t block = len - kOverhead + kInfoRecord;
    std::vector<uint8_t> plain(block);
    if (!gcm_open(key, p, p + kNonce, block, p + kNonce + block, plain.data())) {
        return OpenResult::fragment_refused;
    }
    if (plain[0] != 0x04 || le32(plain.data() + 1) != 9) {
        return OpenResult::fragment_header;
    }
    out.frame = le32(plain.data() + 5);
    out.fragment_id = le16(plain.data() + 9);
    out.fragments_number = le16(plain.data() + 11);
    out.type = plain[13];
    out.payload.assign(plain.begin() + kInfoRecord, plain.end());
    return OpenResult::ok;
}

// An acknowledgement as the streamer reads it: id 13, size 12 and three little-endian words. The
// missing frames come first, before the frame and fragment being acknowledged.
std::vector<uint8_t> stats_record(uint32_t missing_frames, uint32_t frame, uint32_t fragment_id) {
    std::vector<uint8_t> out{13};
    put32(out, 12);
    put32(out, missing_frames);
    put32(out, frame);
    put32(out, fragment_id);
    return out;
}

// A request for one fragment: id 14, size 8, then frame and fragment. The fragment id takes four
// bytes here, though a video datagram carries it in two.
std::vector<uint8_t> retransmit_record(uint32_t frame, uint32_t fragment_id) {
    std::vector<uint8_t> out{14};
    put32(out, 8);
    put32(out, frame);
    put32(out, fragment_id);
    return out;
}

Key parse_key(const std::string& hex) {
    Key key{};
    if (hex.size() != 32) {
        throw std::invalid_argument("the key is 32 hexadecimal digits");
    }
    for (size_t i = 0; i < key.size(); ++i) {
        const std::string byte = hex.substr(2 * i, 2);
        // Needed before std::stoul, which would also take a leading space or sign, so that "+1"
        // would pass as a byte.
        if (byte.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            throw std::invalid_argument("the key is 32 hexadecimal digits");
        }
        key[i] = static_cast<uint8_t>(std::stoul(byte, nullptr, 16));
    }
    return key;
}

std::string Summary::to_json() const {
    nlohmann::json j;
    j["datagrams"] = datagrams;
    j["refused"] = refused;
    j["inconsistent"] = inconsistent;
    j["first_inconsistency"] = first_inconsistency;
    j["fragments"] = fragments;
    j["duplicates"] = duplicates;
    // The key is shorter than the member it comes from, as it is for the retransmissions below;
    // whoever reads the JSON depends on the keys, not on the member names.
    j["frames"] = frames_complete;
    j["frames_decoded"] = frames_decoded;
    j["codec"] = codec;
    j["width"] = width;
    j["height"] = height;
    j["requests_sent"] = requests_sent;
    j["retransmissions"] = retransmissions_received;
    j["control_counter_rose"] = control_counter_rose;
    j["bytes_received"] = bytes_received;
    j["max_datagram"] = max_datagram;
    j["mean_bitrate"] = mean_bitrate;
    j["frames_given_up"] = frames_given_up;
    j["sessions"] = sessions;
    return j.dump();
}

Gate::Gate(Options options) : _options(std::move(options)) {}

Gate::~Gate() {
    // Also closes a socket whose bind failed, since Gate::bind leaves the descriptor in _fd in
    // that case.
    if (_fd >= 0) {
        close(_fd);
    }
}

namespace {

// Takes a numeric IPv4 address and a port; names are not resolved. On false addr may already be
// partly filled, so the callers give up at once.
bool parse_host_port(const std::string& text, sockaddr_in& addr) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    // Read whole: port 70000 is refused, never taken as 4464.
    const orvanta::Number<uint16_t> port = orvanta::read_number<uint16_t>(text.substr(colon + 1));
    if (!port) {
        return false;
    }
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port.value);
    return inet_pton(AF_INET, text.substr(0, colon).c_str(), &addr.sin_addr) == 1;
}

}  // namespace

bool Gate::bind() {
    sockaddr_in addr{};
    if (!parse_host_port(_options.listen, addr) ||
        (!_options.peer.empty() && !parse_host_port(_options.peer, _sender))) {
        // A malformed address is no system error, so errno is set here to let the caller report
        // all failures the same way.
        errno = EINVAL;
        return false;
    }
    // With a peer given, run can send requests before the first datagram has shown where the
    // streamer is.
    _have_sender = !_options.peer.empty();
    _fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        return false;
    }
    socklen_t alen = sizeof(addr);
    // With port 0 in the listen address the system picks one, and this reads back which.
    getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &alen);
    _port = ntohs(addr.sin_port);
    return true;
}

void Gate::send_to(const std::vector<uint8_t>& bytes, const sockaddr_in& to) {
    sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

// Sends a request and remembers it twice: requested lets session_of and handle_datagram recognise
// the answer, last_request spaces out the repeats. Entries in requested stay after the answer has
// come, so later copies are recognised too.
void Gate::request(Session& session, uint32_t frame, uint16_t fragment, const sockaddr_in& to, int64_t now) {
    send_to(retransmit_record(frame, fragment), to);
    session.requested.insert({frame, fragment});
    session.last_request[{frame, fragment}] = now;
    ++_summary.requests_sent;
    _requests.store(_summary.requests_sent);
}

void Gate::run(const std::atomic<bool>* stop) {
    const int64_t start = now_us();
    // Larger than any UDP payload, so an oversized datagram arrives with its true length and is
    // refused as too long instead of being cut by the read.
    std::vector<uint8_t> buf(65536);
    for (;;) {
        const int64_t now = now_us();
        if (stop != nullptr && stop->load()) {
            break;
        }
        // Zero seconds or zero frames means no such limit; then only the other conditions end the
        // loop.
        if (_options.seconds > 0 && now - start >= static_cast<int64_t>(_options.seconds * 1e6)) {
            break;
        }
        if (_options.frames != 0 && _summary.frames_complete >= _options.frames) {
            break;
        }
        send_due_acks(now);
        if (_options.request_missing && _have_sender) {
            if (_sessions.empty()) {
                // Asked for before anything came (--peer): the first session.
                _sessions.emplace_back();
                _sessions.back().sender = _sender;
                ++_summary.sessions;
            }
            ask_for_missing(_sessions.back(), now);
        }
        pollfd pfd{_fd, POLLIN, 0};
        // Waits 2 ms at most, so that stop, delayed acknowledgements and missing fragments are
        // looked at even when nothing arrives.
        if (poll(&pfd, 1, 2) <= 0) {
            continue;
        }
        sockaddr_in from{};
        socklen_t flen = sizeof(from);
        const ssize_t n = recvfrom(_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n > 0) {
            // The time is taken again, because poll may have waited since the top of the loop.
            handle_datagram(buf.data(), static_cast<size_t>(n), from, now_us());
        }
    }
}

namespace {

bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

// Finds the session a datagram belongs to, opening one if needed. A fragment asked for goes to the
// session that asked. Any other opens a new session if its number is below the highest seen, if it
// is already held, or if it comes from another address or port: after frame 40, an unrequested
// frame 0 is a restarted stream.
Gate::Session& Gate::session_of(const Datagram& d, const sockaddr_in& from) {
    const std::pair<uint32_t, uint16_t> id{d.frame, d.fragment_id};
    // Newest first, since a restarted stream uses the same numbers and two sessions may have asked
    // for the same pair.
    for (auto it = _sessions.rbegin(); it != _sessions.rend(); ++it) {
        if (it->requested.count(id) != 0 && same_address(it->sender, from)) {
            return *it;
        }
    }
    bool fresh = _sessions.empty();
    if (!fresh) {
        Session& current = _sessions.back();
        const auto frame = current.frames.find(d.frame);
        const bool held = frame != current.frames.end() &&
                          (frame->second.complete || frame->second.fragments.count(d.fragment_id) != 0);
        // A session of which no frame has come, such as one opened for requests alone, takes the
        // first datagram whatever its number or sender.
        fresh = current.frames_seen != 0 && (d.frame < current.top || held || !same_address(current.sender, from));
    }
    if (fresh) {
        if (!_sessions.empty()) {
            // The streamer keeps no frame of an earlier session for the gate.
            for (auto& [number, frame] : _sessions.back().frames) {
                // Skips frames given up earlier, so that each is counted once. If an answer to an
                // old request still completes one, handle_datagram takes it off the count again.
                if (!frame.complete && !frame.given_up) {
                    frame.given_up = true;
                    ++_summary.frames_given_up;
                }
            }
        }
        _sessions.emplace_back();
        _sessions.back().sender = from;
        _sessions.back().stream = d;
        _sessions.back().lowest = d.frame;
        ++_summary.sessions;
    }
    Session& session = _sessions.back();
    session.sender = from;
    session.top = std::max(session.top, d.frame);
    return session;
}

// Takes one datagram through all the books: totals, control counter, session, frame, and at the
// end the reply. Totals are counted before the datagram is opened and so include refused ones; a
// refused one changes nothing else and gets no reply.
void Gate::handle_datagram(const uint8_t* data, size_t len, const sockaddr_in& from, int64_t now) {
    ++_summary.datagrams;
    _summary.bytes_received += len;
    _summary.max_datagram = std::max(_summary.max_datagram, len);
    Datagram d;
    if (open_datagram(_options.key, data, len, d) != OpenResult::ok) {
        ++_summary.refused;
        return;
    }
    _sender = from;
    _have_sender = true;
    if (_first_time == 0) {
        _first_time = now;
    }
    _last_time = now;

    // The control counter counts every sealing of the camera's streamers: it
    // only rises, across sessions too.
    if (_have_control && d.control_sequence <= _last_control) {
        _summary.control_counter_rose = false;
    }
    _have_control = true;
    _last_control = d.control_sequence;

    if (_summary.codec.empty()) {
        // An unknown format leaves the text empty, so a later datagram can still set it, and
        // finish decodes nothing while it is empty.
        _summary.codec = d.video_format == 2 ? "vp9" : d.video_format == 1 ? "vp8" : "";
    }
    Session& session = session_of(d, from);
    // Until a fragment has been kept, the latest datagram is the reference. That covers a session
    // opened by a request, which has no stream fields yet.
    if (session.frames_seen == 0 && session.frames.empty()) {
        session.stream = d;
    } else if (d.ornet_addr != session.stream.ornet_addr || d.camera_type != session.stream.camera_type ||
               d.flight_id != session.stream.flight_id || d.video_format != session.stream.video_format) {
        count_inconsistent("stream fields differ from the session's first datagram", d);
    }
    session.lowest = std::min(session.lowest, d.frame);
    // Only the first session sets first_frame, and a lower number arriving late still brings it
    // down.
    if (&session == &_sessions.front()) {
        _summary.first_frame = session.lowest;
    }
    if (session.first_time == 0) {
        session.first_time = now;
    }
    session.last_time = now;
    // The smoothed minimum roundtrip has no upper bound: it starts at 1 s
    // and follows a link slow for long enough past it.
    if (d.fragment_id >= d.fragments_number) {
        count_inconsistent("fragment beyond its frame's count", d);
    }

    const std::pair<uint32_t, uint16_t> id{d.frame, d.fragment_id};
    const bool requested = session.requested.count(id) != 0;
    // Plays a lost datagram: the first transmission of a listed fragment is thrown away and asked
    // for at once. The request puts it in requested, so the answer passes this test and is kept.
    if (!requested && _options.drop.count(id) != 0) {
        request(session, d.frame, d.fragment_id, from, now);
        return;
    }
    if (requested) {
        // Counts every arrival of a fragment once asked for, repeated ones too.
        ++_summary.retransmissions_received;
    }

    Frame& frame = session.frames[d.frame];
    if (frame.fragments.empty() && !frame.complete) {
        // The frame's grace starts with its first fragment, also when the
        // gate asked for it before: the rest of it is still on its way.
        frame.fragments_number = d.fragments_number;
        frame.type = d.type;
        frame.first_seen = now;
        ++session.frames_seen;
    }
    if (frame.fragments.count(d.fragment_id) != 0 || frame.complete) {
        ++_summary.duplicates;
    } else {
        // Only a new fragment moves last_news, so duplicates do not hold off giving the frame up.
        frame.last_news = now;
        // Reports a contradiction but does not reject: the fragment is stored all the same.
        check_frame(frame, d);
        // Detection lists are left out, so the mean bitrate is that of the video alone.
        _video_bytes += (d.type & 2) ? 0 : d.payload.size();
        frame.fragments[d.fragment_id] = d.payload;
        ++_summary.fragments;
        _fragments.store(_summary.fragments);
        // The fragments are keyed by id, so their number counts distinct ones and the order of
        // arrival does not matter.
        if (frame.fragments.size() == frame.fragments_number) {
            frame.complete = true;
            // A late fragment can complete a frame already given up; it then counts as complete
            // and no longer as lost.
            if (frame.given_up) {
                frame.given_up = false;
                --_summary.frames_given_up;
            }
            ++_summary.frames_complete;
            _complete.store(_summary.frames_complete);
        }
    }

    // Duplicates get here as well, so a fragment sent again because its acknowledgement was lost
    // is acknowledged once more.
    if (_options.ack == Options::Ack::none) {
        return;
    }
    std::vector<uint8_t> reply;
    if (_options.malformed) {
        // A stats record too short to read, then the real acknowledgement:
        // the streamer must skip the first and still take the second.
        reply = {13, 11, 0, 0, 0};
        // Eleven bytes, as the size says but one fewer than the fields need, so the next record
        // starts just where the reader expects it.
        reply.resize(reply.size() + 11, 0xEE);
    }
    const auto ack = stats_record(0, d.frame, d.fragment_id);
    reply.insert(reply.end(), ack.begin(), ack.end());
    if (_options.malformed) {
        // An unknown record, then one claiming more bytes than remain.
        reply.insert(reply.end(), {99, 1, 0, 0, 0, 0x42});
        // Has to be the last record: its size reaches past the end, so nothing after it could be
        // found.
        reply.insert(reply.end(), {13, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2});
    }
    if (_options.ack == Options::Ack::delayed) {
        // The delay is the same for all and now does not go back, so the list stays sorted by due
        // time, as send_due_acks needs.
        _delayed_acks.emplace_back(now + _options.ack_delay_us, std::move(reply));
    } else {
        send_to(reply, from);
    }
}

// Compares a fragment with what its frame's first one announced. In the type, bit 1 marks a
// keyframe, bit 2 the detection list and bit 4 a frame that has such a list.
void Gate::check_frame(Frame& frame, const Datagram& d) {
    const bool list = (d.type & 2) != 0;
    const bool has_list = (d.type & 4) != 0;
    const uint16_t video_fragments = static_cast<uint16_t>(frame.fragments_number - (has_list ? 1 : 0));
    // Bits 1 and 4 must be the same on all fragments of a frame, bit 2 may appear only together
    // with bit 4, and no higher bit is known.
    bool ok = d.fragments_number == frame.fragments_number && (d.type & ~7) == 0 &&
              (d.type & 5) == (frame.type & 5) && (!list || has_list);
    if (list) {
        // The list is the last fragment, and its count must explain its size exactly: two items
        // are 4 + 22 = 26 bytes. The size test stands before le32 so that the four bytes are there
        // to read.
        ok = ok && d.fragment_id == frame.fragments_number - 1 && d.payload.size() >= 4 &&
             d.payload.size() == 4 + 11 * static_cast<size_t>(le32(d.payload.data()));
    } else {
        // All video fragments but the last are full: 3000 bytes arrive as 1400, 1400 and 200. Only
        // the last may be shorter, and none may be empty.
        ok = ok && d.fragment_id < video_fragments && !d.payload.empty() && d.payload.size() <= kChunk &&
             (d.fragment_id + 1 == video_fragments || d.payload.size() == kChunk);
    }
    if (!ok) {
        count_inconsistent(list ? "detection list disagrees with its frame" : "video fragment disagrees with its frame",
                           d);
    }
}

void Gate::count_inconsistent(const char* what, const Datagram& d) {
    // Every case is counted, but only the first is described, since later ones often follow from
    // it.
    if (_summary.inconsistent++ == 0) {
        _summary.first_inconsistency = std::string(what) + ": frame " + std::to_string(d.frame) + " fragment " +
                                       std::to_string(d.fragment_id) + " of " + std::to_string(d.fragments_number) +
                                       ", type " + std::to_string(d.type) + ", session " +
                                       std::to_string(_sessions.size());
    }
}

// Stops at the first reply not yet due, which is enough because the list is in order of time. All
// go to the latest sender, also those made for an earlier one.
void Gate::send_due_acks(int64_t now) {
    auto it = _delayed_acks.begin();
    while (it != _delayed_acks.end() && it->first <= now) {
        send_to(it->second, _sender);
        ++it;
    }
    _delayed_acks.erase(_delayed_acks.begin(), it);
}

void Gate::ask_for_missing(Session& session, int64_t now) {
    // A fragment is asked for at most every 20 ms, and only once its frame
    // has had its grace (10 ms unless set) from its first fragment to arrive
    // whole. A frame from which nothing new came within the give-up time is
    // forgotten: whole frames and forgotten ones are never asked for again.
    // Only the current session is asked for: the streamer finds a number in
    // the frames it keeps from the oldest on.
    constexpr int64_t kRepeat = 20000;
    const int64_t grace = _options.grace_us;
    const sockaddr_in to = session.sender;
    // Asks unless the same fragment was asked for less than repeat ago, so the function can run on
    // every turn of the loop without flooding the streamer.
    const auto ask = [&](uint32_t frame, uint16_t fragment, int64_t repeat) {
        const auto last = session.last_request.find({frame, fragment});
        if (last == session.last_request.end() || now - last->second >= repeat) {
            request(session, frame, fragment, to, now);
        }
    };
    // Becomes one past the highest frame of which a fragment came. Placeholders made below for
    // gaps hold no fragments and do not raise it.
    uint32_t next = 0;
    for (auto& [number, frame] : session.frames) {
        if (!frame.fragments.empty() || frame.complete) {
            next = std::max(next, number + 1);
        }
        if (frame.complete || frame.given_up || now - frame.first_seen < grace) {
            continue;
        }
        // Counted from the last new fragment, not the first, so a frame that is still making
        // progress is kept.
        if (now - frame.last_news >= _options.give_up_us) {
            frame.given_up = true;
            ++_summary.frames_given_up;
            continue;
        }
        if (frame.fragments_number == 0) {
            // Nothing of it came yet: its first fragment tells how many there are.
            ask(number, 0, kRepeat);
            continue;
        }
        for (uint16_t i = 0; i < frame.fragments_number; ++i) {
            if (frame.fragments.count(i) == 0) {
                ask(number, i, kRepeat);
            }
        }
    }
    // Gaps, and a few numbers before the first frame seen: frames of which
    // nothing came, though a later one did. Their grace starts now.
    const uint32_t first = session.lowest > 4 ? session.lowest - 4 : 0;
    // With 10 as the lowest number the search starts at 6, with 3 it starts at 0. The frames are
    // only entered here; a later pass asks for them when their grace is over.
    for (uint32_t k = first; k < next; ++k) {
        if (session.frames.count(k) == 0) {
            // Inserting is left until after the loop over session.frames, so that loop handles
            // only frames known before this pass.
            session.frames[k].first_seen = now;
            session.frames[k].last_news = now;
        }
    }
    // A frame lost whole after the last one seen (or every first
    // transmission lost) is learned of only by asking for the number after
    // it; asked only once the stream has gone quiet for a few of its frame
    // intervals, so that frames not yet sent are not asked for, and no
    // longer than the give-up time for one number.
    const int64_t interval = session.frames_seen > 1 ? (session.last_time - session.first_time) /
                                                           static_cast<int64_t>(session.frames_seen - 1)
                                                     : 0;
    // Thirty-one frames over 1000000 microseconds have an interval of 33333, so the stream is
    // quiet after 99999, or after the set minimum if that is longer.
    const int64_t quiet = std::max<int64_t>(_options.quiet_min_us, 3 * interval);
    if (now - session.last_time < quiet || session.frames.count(next) != 0) {
        return;
    }
    // A new number starts its own give-up time; 0 means that none was asked for yet.
    if (session.quiet_asked_since == 0 || session.quiet_number != next) {
        session.quiet_number = next;
        session.quiet_asked_since = now;
    }
    if (now - session.quiet_asked_since < _options.give_up_us) {
        // Repeated at the pace of the quiet time rather than every 20 ms, since this frame may not
        // exist at all.
        ask(next, 0, quiet);
    }
}

namespace {

// Pushes the frames through appsrc ! <decoder> ! appsink and counts the
// pictures that come out; the size is the decoder's.
uint64_t decode_frames(const std::string& codec, const std::vector<std::vector<uint8_t>>& frames, int& width,
                       int& height) {
    // Harmless when GStreamer is already initialised, so each decoding may call it.
    gst_init(nullptr, nullptr);
    const std::string caps = codec == "vp9" ? "video/x-vp9" : "video/x-vp8";
    const std::string decoder = codec == "vp9" ? "vp9dec" : "vp8dec";
    const std::string launch = "appsrc name=src format=time caps=" + caps + " ! " + decoder +
                               " ! appsink name=sink sync=false";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
    if (pipeline == nullptr) {
        g_clear_error(&error);
        return 0;
    }
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstClockTime pts = 0;
    for (const auto& f : frames) {
        GstBuffer* buf = gst_buffer_new_memdup(f.data(), f.size());
        // The datagrams carry no picture time, so the buffers are stamped as 30 a second. With
        // sync=false the sink does not wait for these times.
        GST_BUFFER_PTS(buf) = pts;
        GST_BUFFER_DURATION(buf) = GST_SECOND / 30;
        pts += GST_SECOND / 30;
        // The push takes over the buffer, so it is not released here.
        gst_app_src_push_buffer(GST_APP_SRC(src), buf);
    }
    // Lets the decoder hand out what it still holds and then ends the stream, which ends the loop
    // below.
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    uint64_t decoded = 0;
    GstBus* bus = gst_element_get_bus(pipeline);
    for (;;) {
        // Null means the end of the stream, or 2 seconds without a picture, so a decoder that
        // stops working cannot hold the test forever.
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 2 * GST_SECOND);
        if (sample == nullptr) {
            break;
        }
        if (decoded == 0) {
            // The caps belong to the sample and must be read before it is released; they are not
            // released themselves.
            GstCaps* c = gst_sample_get_caps(sample);
            const GstStructure* s = c != nullptr ? gst_caps_get_structure(c, 0) : nullptr;
            if (s != nullptr) {
                gst_structure_get_int(s, "width", &width);
                gst_structure_get_int(s, "height", &height);
            }
        }
        ++decoded;
        gst_sample_unref(sample);
    }
    gst_object_unref(bus);
    // A pipeline has to be back in the NULL state before its last reference goes. The references
    // to src and sink came from the lookups by name and are given back apart.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return decoded;
}

void write_ivf(const std::string& path, const std::string& codec, int width, int height,
               const std::vector<std::vector<uint8_t>>& frames) {
    std::vector<uint8_t> out;
    const auto put16 = [&](uint16_t v) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    };
    const auto put64 = [&](uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    };
    out.insert(out.end(), {'D', 'K', 'I', 'F'});
    put16(0);
    // The length of the file header, whose fields from the four letters to the last zero add up to
    // 32 bytes.
    put16(32);
    const char* fourcc = codec == "vp9" ? "VP90" : "VP80";
    out.insert(out.end(), fourcc, fourcc + 4);
    put16(static_cast<uint16_t>(width));
    put16(static_cast<uint16_t>(height));
    put32(out, 30);  // time base: 1/30 s
    put32(out, 1);
    put32(out, static_cast<uint32_t>(frames.size()));
    put32(out, 0);
    uint64_t pts = 0;
    for (const auto& f : frames) {
        put32(out, static_cast<uint32_t>(f.size()));
        // Counts frames in units of the time base, so frame 30 stands at one second.
        put64(pts++);
        out.insert(out.end(), f.begin(), f.end());
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
}

}  // namespace

Summary Gate::finish() {
    // The sessions one after the other, each in frame order: every start of
    // streaming begins with a key frame.
    std::vector<std::vector<uint8_t>> complete;
    for (Session& session : _sessions) {
        for (auto& [number, frame] : session.frames) {
            if (!frame.complete) {
                continue;
            }
            std::vector<uint8_t> bytes;
            for (auto& [id, payload] : frame.fragments) {
                // Leaves out the detection list, which is the last fragment of a frame with bit 4
                // in its type: a decoder would take its bytes for video.
                if (!(frame.type & 4) || id + 1 != frame.fragments_number) {
                    bytes.insert(bytes.end(), payload.begin(), payload.end());
                }
            }
            // A frame of detections alone has no video left and is not decoded, so fewer pictures
            // than complete frames can be right.
            if (!bytes.empty()) {
                complete.push_back(std::move(bytes));
            }
        }
    }
    if (!complete.empty() && !_summary.codec.empty()) {
        // Must run before write_ivf, which takes the width and height that decoding finds.
        _summary.frames_decoded = decode_frames(_summary.codec, complete, _summary.width, _summary.height);
    }
    if (!_options.ivf_path.empty()) {
        write_ivf(_options.ivf_path, _summary.codec, _summary.width, _summary.height, complete);
    }
    // A single datagram gives no time span, and this keeps the division away from zero. The factor
    // turns bytes into bits and microseconds into seconds: 125000 bytes in 1000000 microseconds
    // are 1000000 bits a second.
    if (_last_time > _first_time) {
        _summary.mean_bitrate = static_cast<double>(_video_bytes) * 8e6 / static_cast<double>(_last_time - _first_time);
    }
    return _summary;
}

UdpPeer::UdpPeer(uint16_t target_port, const char* ip) : target(target_port) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    // The port in a is still 0, so the system picks a free one, and peers in parallel tests do not
    // collide.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        throw std::runtime_error("udp peer: cannot bind");
    }
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
}

UdpPeer::~UdpPeer() { close(fd); }

// Sends to the loopback address, whatever address the peer itself is bound to.
void UdpPeer::send_to(uint16_t to_port, const uint8_t* data, size_t len) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(to_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

// Waits up to ms for one datagram. An empty result stands for a timeout, an error or an empty
// datagram alike.
std::vector<uint8_t> UdpPeer::receive(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) {
        return {};
    }
    std::vector<uint8_t> buf(2048);
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

GateThread::GateThread(Options options) : gate(std::move(options)) {
    // Bound before the thread starts, so the port is known when the constructor returns, and
    // datagrams sent from then on wait in the socket.
    if (!gate.bind()) {
        throw std::runtime_error("video gate: cannot bind");
    }
    // The thread keeps this pointer, so the object must stay where it is while the thread runs.
    thread = std::thread([this] { gate.run(&stop); });
}

GateThread::~GateThread() {
    // False after finish has joined the thread; joining a second time would throw.
    if (thread.joinable()) {
        stop = true;
        thread.join();
    }
}

// To be called once, because the join throws if the thread was already joined. Joining before
// gate.finish makes all that the loop wrote visible here.
Summary GateThread::finish() {
    stop = true;
    thread.join();
    return gate.finish();
}

}  // namespace video_gate
