// Opens datagrams with the test video gate's own reader: any bytes, and
// datagrams that the streamer's sealer built from the input's video bytes,
// detections and control values, then perhaps damaged. What the sealer built
// whole must open with every field as it was given; anything else is refused
// with a reason.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "orvanta/camera_manager/video_fragment/video_fragment.h"
#include "orvanta/fuzz/fuzz_input.h"
#include "video_gate.h"

namespace {

using namespace orvanta;
using namespace orvanta::camera_manager;

// Aborting turns a broken expectation into a crash, which is what the fuzzer records together with
// the input.
[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "gate datagrams: %s\n", what);
    abort();
}

const video_gate::Key kKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                              0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// Growing storage moves the inner vectors but not their heap buffers, so the data pointers in
// earlier slices stay good. The returned reference is different: it points into slices and holds
// only until the next call.
struct Datagrams : FragmentSlotsI {
    Slice<uint8_t>& next_fragment() override {
        storage.emplace_back(fragment::DATAGRAM_MAX);
        slices.push_back(Slice<uint8_t>{storage.back().data(), 0, fragment::DATAGRAM_MAX});
        return slices.back();
    }
    std::vector<std::vector<uint8_t>> storage;
    std::vector<Slice<uint8_t>> slices;
};

void open_as_given(std::span<const uint8_t> bytes) {
    // A copy of exactly the input's length lets a memory checker notice a read past its end. The
    // result is dropped since arbitrary bytes may be refused or not; only a crash or a bad access
    // counts.
    const std::vector<uint8_t> exact(bytes.begin(), bytes.end());
    video_gate::Datagram out;
    (void)video_gate::open_datagram(kKey, exact.data(), exact.size(), out);
}

void open_sealed(fuzz::FuzzInput& in, spdlog::logger& log) {
    // Values in a braced list are evaluated from left to right, so the same input always gives the
    // same header.
    const FrameHeader header{in.take<uint32_t>(), in.take<uint8_t>(), in.take<uint32_t>(), in.take_bool()};
    ControlValues values;
    values.minimal_roundtrip = in.take<uint32_t>();
    values.maximum_roundtrip = in.take<uint32_t>();
    values.flight_id = in.take<int32_t>();
    values.bitrate_est = in.take<uint32_t>();
    values.video_format = in.take<uint8_t>();
    // Room for three chunks, so that frames split over several fragments are tried as well as
    // short and empty ones.
    const std::span<const uint8_t> video = in.take_sized_bytes(3 * fragment::CHUNK_SIZE);
    // The remainder can reach seven above MAX_DETECTIONS, so lists longer than the limit are
    // offered too.
    std::vector<msgs::video::detection_item> detections(in.take<uint8_t>() % (fragment::MAX_DETECTIONS + 8));
    for (auto& d : detections) {
        d.x = in.take<uint16_t>();
        d.id = in.take<uint16_t>();
        d.type = in.take<uint8_t>();
    }
    // Serves as a bit position in the first datagram: 83 picks byte 10 (83 / 8) and flips bit 3
    // (83 % 8). Zero means no damage, as does a position past the datagram's end.
    const uint16_t damage = in.take<uint16_t>();

    FragmentSealer sealer;
    sealer.set_key(kKey.data());
    Datagrams datagrams;
    const int built = sealer.build_frame(header, values, ConstSlice<uint8_t>{video.data(), video.size()}, detections,
                                         datagrams, log);
    // The sealer may refuse its input; there is then nothing to compare.
    if (built < 0) {
        return;
    }
    size_t video_seen = 0;
    for (size_t i = 0; i < datagrams.slices.size(); ++i) {
        std::vector<uint8_t> bytes(datagrams.slices[i].data, datagrams.slices[i].data + datagrams.slices[i].len);
        const bool damaged = damage != 0 && damage / 8 < bytes.size() && i == 0;
        if (damaged) {
            bytes[damage / 8] ^= static_cast<uint8_t>(1u << (damage % 8));
        }
        video_gate::Datagram out;
        const video_gate::OpenResult result = video_gate::open_datagram(kKey, bytes.data(), bytes.size(), out);
        // The clear part is not sealed: a changed byte there still opens. A
        // change anywhere else is refused.
        const bool clear_damaged = damaged && damage / 8 < fragment::CLEAR_SIZE;
        if (damaged && !clear_damaged) {
            if (result == video_gate::OpenResult::ok) {
                fail("a datagram changed past its clear part opened");
            }
            continue;
        }
        if (result != video_gate::OpenResult::ok) {
            fail("a datagram the sealer built does not open");
        }
        // The address and camera type are compared only when the clear part is unchanged, because
        // a flipped bit there may alter them. The other fields must match even then.
        if ((!clear_damaged && (out.ornet_addr != header.ornet_addr || out.camera_type != header.camera_type)) ||
            out.frame != header.sequence_number || out.fragment_id != i || out.fragments_number != built ||
            out.minimal_roundtrip != values.minimal_roundtrip || out.flight_id != values.flight_id ||
            out.video_format != values.video_format) {
            fail("a field read back differs from what was sealed");
        }
        if ((out.type & fragment::TYPE_DETECTION_LIST) == 0) {
            // Every video fragment but the last holds a whole chunk.
            const size_t offset = i * fragment::CHUNK_SIZE;
            // The offset is tested first because the subtraction is unsigned and would wrap. For a
            // chunk size C and a video of 2C + 5 bytes the expected payloads are C, C and 5.
            // Taking the offset from i relies on video fragments coming before any detection list.
            if (offset > video.size() || out.payload.size() != std::min(fragment::CHUNK_SIZE, video.size() - offset) ||
                (!out.payload.empty() && memcmp(out.payload.data(), video.data() + offset, out.payload.size()) != 0)) {
                fail("a fragment's video bytes differ from the frame's");
            }
            video_seen += out.payload.size();
        }
    }
    // Repeats the loop's damage test for the first datagram. When it was refused, its video bytes
    // were never added, so the total may fall short.
    const bool lost_one = !datagrams.slices.empty() && damage != 0 && damage / 8 < datagrams.slices[0].len &&
                          damage / 8 >= fragment::CLEAR_SIZE;
    if (video_seen != video.size() && !lost_one) {
        fail("the fragments do not hold the whole frame");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto log =
        std::make_shared<spdlog::logger>("gate_datagrams", std::make_shared<spdlog::sinks::null_sink_mt>());
    fuzz::FuzzInput in(data, size);
    while (!in.empty()) {
        // One input can hold many cases: each round spends a bool to choose between a sealed frame
        // and raw bytes, until the input is used up.
        if (in.take_bool()) {
            open_sealed(in, *log);
        } else {
            // The 16 extra bytes allow inputs longer than the largest datagram.
            open_as_given(in.take_sized_bytes(fragment::DATAGRAM_MAX + 16));
        }
    }
    return 0;
}
