// The test gate's own check: VP8 frames from GStreamer's encoder, cut and
// sealed by our builder, sent over loopback, must all come out of the gate's
// decoder, and ffprobe must read its IVF file. Then its reply modes, read
// back through our reply walker, and the program's command line.

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fragment_fixture.h"
#include "orvanta/camera_manager/video_fragment/video_fragment.h"
#include "orvanta/msgs/video_format.h"
#include "support/child_process.h"
#include "support/help_check.h"
#include "support/wait.h"
#include "video_gate.h"

namespace {

using namespace orvanta;
using namespace orvanta::camera_manager;
using namespace fragment_testing;
namespace video = orvanta::msgs::video;

struct Encoded {
    std::vector<uint8_t> bytes;
    bool keyframe;
};

// `count` frames of a moving test picture through vp8enc.
std::vector<Encoded> encode_vp8(int count) {
    gst_init(nullptr, nullptr);
    const std::string launch = "videotestsrc num-buffers=" + std::to_string(count) +
                               " pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1 ! "
                               "vp8enc deadline=1 keyframe-max-dist=10 ! appsink name=sink sync=false";
    GstElement* pipeline = gst_parse_launch(launch.c_str(), nullptr);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::vector<Encoded> out;
    while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
        GstBuffer* buf = gst_sample_get_buffer(sample);
        GstMapInfo map;
        gst_buffer_map(buf, &map, GST_MAP_READ);
        out.push_back({std::vector<uint8_t>(map.data, map.data + map.size),
                       !GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT)});
        gst_buffer_unmap(buf, &map);
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return out;
}

// The streamer's side of the socket, towards the gate.
struct Sender : video_gate::UdpPeer {
    explicit Sender(uint16_t gate_port) : UdpPeer(gate_port) {}
    using UdpPeer::send;
    void send(const Slice<uint8_t>& d) { UdpPeer::send(d.data, d.len); }
};

// The control values before the first acknowledgement, and those of a link
// loaded for long enough that the smoothed minimum roundtrip rose past 1 s.
const ControlValues kFirstControl{1000000, 0, 3, 0, video::VIDEO_FORMAT_VP8};
const ControlValues kSlowLinkControl{1500000, 2400000, 3, 250000, video::VIDEO_FORMAT_VP8};

// Cuts, seals and sends one encoded frame, and takes the gate's
// acknowledgement of each of its datagrams.
void send_frame(FragmentSealer& sealer, Sender& sender, uint32_t number, const Encoded& frame, CapturedLog& log,
                const ControlValues& values = kFirstControl) {
    VectorSlots slots;
    const FrameHeader header{0x01020304, 0, number, frame.keyframe};
    ASSERT_GT(sealer.build_frame(header, values, ConstSlice<uint8_t>{frame.bytes.data(), frame.bytes.size()}, {}, slots,
                                 *log.logger),
              0);
    for (const auto& d : slots.datagrams) {
        sender.send(*d);
    }
    for (size_t k = 0; k < slots.datagrams.size(); ++k) {
        EXPECT_FALSE(sender.receive(1000).empty());
    }
}

std::string run_command(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[256];
    while (p != nullptr && fgets(buf, sizeof(buf), p) != nullptr) {
        out += buf;
    }
    if (p != nullptr) {
        pclose(p);
    }
    return out;
}

TEST(VideoGate, DecodesEveryFrameTheBuilderCut) {
    const auto frames = encode_vp8(30);
    ASSERT_EQ(frames.size(), 30u);
    const auto dir = std::filesystem::temp_directory_path() / ("video_gate_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string ivf = (dir / "stream.ivf").string();

    video_gate::Options options;
    options.key = kKey;
    options.ivf_path = ivf;
    video_gate::GateThread gate(options);
    Sender sender(gate.gate.port());
    CapturedLog log;
    FragmentSealer sealer;
    ASSERT_TRUE(sealer.set_key(kKey.data()));
    for (uint32_t i = 0; i < frames.size(); ++i) {
        // Every datagram is acknowledged to its sender; the second half
        // comes over a link slow enough to raise the minimum roundtrip.
        send_frame(sealer, sender, i, frames[i], log, i < frames.size() / 2 ? kFirstControl : kSlowLinkControl);
    }
    ASSERT_TRUE(orvanta::test::wait_until([&] { return gate.gate.frames_complete() >= frames.size(); }));
    const auto summary = gate.finish();
    EXPECT_EQ(summary.refused, 0u);
    EXPECT_EQ(summary.inconsistent, 0u) << summary.first_inconsistency;
    EXPECT_EQ(summary.first_inconsistency, "");
    EXPECT_EQ(summary.frames_complete, 30u);
    EXPECT_EQ(summary.frames_decoded, 30u);
    EXPECT_EQ(summary.codec, "vp8");
    EXPECT_EQ(summary.width, 320);
    EXPECT_EQ(summary.height, 240);
    EXPECT_TRUE(summary.control_counter_rose);

    const std::string probe = run_command("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                          "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
                                          ivf + "'");
    EXPECT_EQ(probe, "vp8,320,240,30\n");
    std::filesystem::remove_all(dir);
}

// A stream stopped and started again numbers its frames from 0 anew, and a
// camera launched again streams from a new socket: the gate counts each
// session apart, so no frame is a duplicate and every one is decoded.
TEST(VideoGate, CountsEachStreamSessionApart) {
    const auto frames = encode_vp8(30);
    ASSERT_EQ(frames.size(), 30u);
    video_gate::Options options;
    options.key = kKey;
    video_gate::GateThread gate(options);
    CapturedLog log;
    // One counter for the camera's streamers, as the streaming side keeps it.
    auto counter = std::make_shared<ControlCounter>(0);
    struct SessionCase {
        size_t from, to;  // the encoded frames it sends, numbered from 0
        bool new_socket;
    };
    const SessionCase sessions[] = {{0, 15, false}, {15, 25, false}, {25, 30, true}};
    auto sender = std::make_unique<Sender>(gate.gate.port());
    for (const auto& session : sessions) {
        if (session.new_socket) {
            sender = std::make_unique<Sender>(gate.gate.port());
        }
        FragmentSealer sealer;
        sealer.share_control_counter(counter);
        ASSERT_TRUE(sealer.set_key(kKey.data()));
        for (size_t i = session.from; i < session.to; ++i) {
            send_frame(sealer, *sender, static_cast<uint32_t>(i - session.from), frames[i], log);
        }
    }
    ASSERT_TRUE(orvanta::test::wait_until([&] { return gate.gate.frames_complete() >= frames.size(); }));
    const auto summary = gate.finish();
    EXPECT_EQ(summary.sessions, 3u);
    EXPECT_EQ(summary.frames_complete, 30u);
    EXPECT_EQ(summary.duplicates, 0u);
    EXPECT_EQ(summary.frames_decoded, 30u);
    EXPECT_EQ(summary.inconsistent, 0u) << summary.first_inconsistency;
    EXPECT_EQ(summary.first_frame, 0u);
    EXPECT_TRUE(summary.control_counter_rose);
}

// The gate's reply modes, as our reply walker reads them.
struct Walked : ReplyHandlerI {
    std::vector<std::pair<uint32_t, uint32_t>> acks, requests;
    void on_stats(const video::video_stats& s) override { acks.emplace_back(s.sequence_number, s.fragment_id); }
    void on_retransmit_request(const video::video_retransmit_request& r) override {
        requests.emplace_back(r.sequence_number, r.fragment_id);
    }
};

struct ModeRun {
    video_gate::Summary summary;
    Walked walked;
    std::vector<std::string> logged;
};

// Sends frame 0 of two fragments (fragment 1 again when asked) and gathers
// the replies until `done` holds (at most 5 s).
using ModeDone = std::function<bool(const Walked&, const video_gate::Gate&)>;
ModeRun run_mode(video_gate::Options options, const ModeDone& done) {
    options.key = kKey;
    video_gate::GateThread gate(options);
    Sender sender(gate.gate.port());
    SealedFrame frame(pattern(2000), FrameHeader{1, 0, 0, true});
    auto& slots = frame.slots;
    auto& log = frame.log;
    for (const auto& d : slots.datagrams) {
        sender.send(*d);
    }
    ModeRun run;
    const int64_t end = video_gate::now_us() + 5000000;
    while (!done(run.walked, gate.gate) && video_gate::now_us() < end) {
        const auto reply = sender.receive(5);
        const size_t before = run.walked.requests.size();
        handle_reply(reply.data(), reply.size(), run.walked, *log.logger);
        for (size_t i = before; i < run.walked.requests.size(); ++i) {
            frame.sealer.seal_control(*slots.datagrams[run.walked.requests[i].second], kVp8Control);
            sender.send(*slots.datagrams[run.walked.requests[i].second]);
        }
    }
    run.summary = gate.finish();
    run.logged = log.lines();
    return run;
}

TEST(VideoGate, ReplyModes) {
    using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
    const ModeDone two_acks = [](const Walked& w, const video_gate::Gate&) { return w.acks.size() == 2; };
    {
        SCOPED_TRACE("acknowledge all");
        const auto run = run_mode(video_gate::Options{}, two_acks);
        EXPECT_EQ(run.walked.acks, (Pairs{{0, 0}, {0, 1}}));
        EXPECT_TRUE(run.walked.requests.empty());
        EXPECT_EQ(run.summary.frames_complete, 1u);
    }
    {
        SCOPED_TRACE("acknowledge none");
        video_gate::Options o;
        o.ack = video_gate::Options::Ack::none;
        const auto run = run_mode(o, [](const Walked&, const video_gate::Gate& g) { return g.frames_complete() == 1; });
        EXPECT_TRUE(run.walked.acks.empty());
        EXPECT_EQ(run.summary.frames_complete, 1u);
    }
    {
        SCOPED_TRACE("drop the first transmission of fragment 1 and ask again");
        video_gate::Options o;
        o.drop = {{0, 1}};
        const auto run = run_mode(o, two_acks);
        EXPECT_EQ(run.walked.requests, (Pairs{{0, 1}}));
        EXPECT_EQ(run.walked.acks, (Pairs{{0, 0}, {0, 1}}));
        EXPECT_EQ(run.summary.requests_sent, 1u);
        EXPECT_EQ(run.summary.retransmissions_received, 1u);
        EXPECT_EQ(run.summary.frames_complete, 1u);
        EXPECT_TRUE(run.summary.control_counter_rose);
    }
    {
        SCOPED_TRACE("malformed records around each acknowledgement");
        video_gate::Options o;
        o.malformed = true;
        const auto run = run_mode(o, two_acks);
        EXPECT_EQ(run.walked.acks, (Pairs{{0, 0}, {0, 1}}));
        EXPECT_EQ(run.logged, (std::vector<std::string>{"error Failed to parse stats message!",
                                                        "warning Got unexpected video message!",
                                                        "error Failed to parse stats message!",
                                                        "warning Got unexpected video message!"}));
    }
    {
        SCOPED_TRACE("acknowledge after a delay");
        video_gate::Options o;
        o.ack = video_gate::Options::Ack::delayed;
        o.ack_delay_us = 50000;
        const int64_t start = video_gate::now_us();
        video_gate::Options plain = o;
        plain.key = kKey;
        video_gate::GateThread gate(plain);
        Sender sender(gate.gate.port());
        SealedFrame frame(pattern(10));
        sender.send(*frame.slots.datagrams[0]);
        EXPECT_FALSE(sender.receive(2000).empty());
        EXPECT_GE(video_gate::now_us() - start, 50000);
    }
}

TEST(VideoGate, AsksForFramesItNeverSaw) {
    video_gate::Options o;
    o.key = kKey;
    o.request_missing = true;
    video_gate::GateThread gate(o);
    Sender sender(gate.gate.port());
    // Frame 1 arrives alone: the gate asks for frame 0 and for the frames after.
    SealedFrame frame(pattern(10), FrameHeader{0, 0, 1, false});
    sender.send(*frame.slots.datagrams[0]);
    auto& log = frame.log;
    Walked walked;
    const auto asked = [&](uint32_t seq) {
        return std::count(walked.requests.begin(), walked.requests.end(), std::make_pair(seq, 0u)) > 0;
    };
    const int64_t end = video_gate::now_us() + 5000000;
    while (!(asked(0) && asked(2)) && video_gate::now_us() < end) {
        const auto reply = sender.receive(5);
        handle_reply(reply.data(), reply.size(), walked, *log.logger);
    }
    gate.finish();
    EXPECT_TRUE(asked(0));
    EXPECT_TRUE(asked(2));
    EXPECT_FALSE(asked(1));
}

TEST(VideoGate, ForgetsAFrameFromWhichNothingMoreComes) {
    video_gate::Options o;
    o.key = kKey;
    o.request_missing = true;
    o.give_up_us = 300000;
    // The gate's own time limit: long enough for five give-up times.
    o.seconds = 1.5;
    video_gate::Gate gate(o);
    ASSERT_TRUE(gate.bind());
    Sender sender(gate.port());
    // Three fragments of frame 0; only the first ever comes, as when the
    // streamer had to drop the frame.
    SealedFrame frame(pattern(3000));
    ASSERT_EQ(frame.count, 3);
    sender.send(*frame.slots.datagrams[0]);
    gate.run();
    const video_gate::Summary summary = gate.finish();
    EXPECT_EQ(summary.frames_given_up, 1u);
    EXPECT_EQ(summary.frames_complete, 0u);
    // Fragments 1 and 2 every 20 ms for 0.3 s, and frame 1 while the
    // stream was quiet, then nothing: a gate that went on asking would have
    // sent about 150. How many of its 20-ms turns came in 0.3 s is the
    // machine's load: a loaded one gave it one.
    EXPECT_GE(summary.requests_sent, 2u);
    EXPECT_LE(summary.requests_sent, 40u);
}

TEST(VideoGate, ProgramPrintsItsAddressThenASummary) {
    // No time limit: a loaded machine can hold the datagrams back for any
    // fixed time. The program is stopped once it acknowledged them all.
    std::vector<std::string> args = {VIDEO_GATE_PROGRAM, "--listen", "127.0.0.1:0", "--key",
                                     "00112233445566778899aabbccddeeff"};
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = orvanta::test::detail::spawn(args, -1, fds[1], fds[0]);
    close(fds[1]);
    ASSERT_GT(pid, 0);
    FILE* p = fdopen(fds[0], "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    ASSERT_NE(fgets(line, sizeof(line), p), nullptr);
    const std::string first = line;
    const std::string prefix = "video-gate listening on 127.0.0.1:";
    ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
    const auto port = static_cast<uint16_t>(std::stoi(first.substr(prefix.size())));
    ASSERT_NE(port, 0);

    // The junk goes first: the gate reads in order, so by the frame's last
    // acknowledgement it has refused the junk too.
    Sender sender(port);
    const std::vector<uint8_t> junk(200, 0x5A);
    sender.send(Slice<uint8_t>{const_cast<uint8_t*>(junk.data()), junk.size(), junk.size()});
    SealedFrame frame(pattern(3000));
    for (const auto& d : frame.slots.datagrams) {
        sender.send(*d);
    }
    Walked walked;
    const int64_t end = video_gate::now_us() + 20000000;
    while (walked.acks.size() < frame.slots.datagrams.size() && video_gate::now_us() < end) {
        const auto reply = sender.receive(10);
        handle_reply(reply.data(), reply.size(), walked, *frame.log.logger);
    }
    EXPECT_EQ(walked.acks.size(), frame.slots.datagrams.size());
    kill(pid, SIGTERM);
    std::string last;
    while (fgets(line, sizeof(line), p) != nullptr) {
        last = line;
    }
    fclose(p);
    EXPECT_EQ(orvanta::test::detail::exit_status(pid), 0);
    const auto summary = nlohmann::json::parse(last);
    EXPECT_EQ(summary["datagrams"], 4);
    EXPECT_EQ(summary["refused"], 1);
    EXPECT_EQ(summary["frames"], 1);
    EXPECT_EQ(summary["fragments"], 3);
    EXPECT_EQ(summary["codec"], "vp8");
    EXPECT_EQ(summary["bytes_received"], 3 * 93 + 3000 + 200);
    for (const char* key : {"frames_decoded", "requests_sent", "retransmissions", "control_counter_rose",
                            "mean_bitrate"}) {
        EXPECT_TRUE(summary.contains(key)) << key;
    }
}

// Run by hand, the gate says what it prints and how to point a stream at it.
TEST(VideoGate, ProgramHelpSaysWhatItPrints) {
    EXPECT_EQ(
        orvanta::test::help_lacks({VIDEO_GATE_PROGRAM}, {"Usage:", "--key HEX", "\"video-gate listening on HOST:N\"",
                                                         "JSON summary", "sessions", "Example:"}),
        "");
}

// Numbers of the command line are read whole: a port or a fragment beyond
// 16 bits is refused with its line and status 1, never cut to another.
TEST(VideoGate, ProgramRefusesNumbersBeyondTheirBits) {
    const struct {
        const char* options;
        const char* line;
    } cases[] = {
        {"--listen 127.0.0.1:70000", "video-gate: cannot listen on 127.0.0.1:70000: Invalid argument"},
        {"--drop 1:70000", "video-gate: --drop takes SEQ:FRAG items, a sequence of 32 and a fragment of 16 bits: 1:70000"},
        {"--bogus", "video-gate: Option \u2018bogus\u2019 does not exist (video-gate --help lists the options)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        // Bounded: a gate that took the value would listen until stopped.
        const std::string out = run_command("timeout 30 " + std::string(VIDEO_GATE_PROGRAM) +
                                            " --key 00112233445566778899aabbccddeeff " + c.options +
                                            " 2>&1; echo status=$?");
        EXPECT_EQ(out, std::string(c.line) + "\nstatus=1\n");
    }
}

TEST(VideoGate, ProgramRefusesABadKey) {
    const std::string out = run_command(std::string(VIDEO_GATE_PROGRAM) + " --key 0011 2>&1; echo status=$?");
    EXPECT_NE(out.find("video-gate: the key is 32 hexadecimal digits"), std::string::npos) << out;
    EXPECT_NE(out.find("status=1"), std::string::npos) << out;
}

}  // namespace
