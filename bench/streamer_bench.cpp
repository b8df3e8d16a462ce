// A 30 000-byte encoded frame (22 fragments) handed to the streamer through
// an appsrc ! appsink pipeline, sealed in copy_sample and sent by update to a
// loopback UDP socket, against a bare loop that seals the same datagrams with
// wolfCrypt and sends them with sendto. The ratio shows what the pools, the
// records and the hand-over between threads cost. Both count the CPU time of
// the whole process: the streamer's sealing runs on GStreamer's streaming
// thread, and the benchmark's own thread sleeps on a condition until the frame
// is handed over, so that on one pinned core it takes no time from that
// thread. A replaced operator new counts allocations: over 1000 frames the
// sample queue's node is the only one per frame.
#include <benchmark/benchmark.h>

#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/aes.h>
#include <wolfssl/wolfcrypt/random.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include <gst/gst.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "orvanta/camera_manager/gst_helpers/gst_helpers.h"
#include "orvanta/camera_manager/streamer/streamer.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
// GCC takes the replaced pair for a mismatch when it inlines a caller.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace orvanta;
using namespace orvanta::camera_manager;

constexpr size_t kFrame = 30000;
constexpr size_t kFragments = 22;
constexpr std::array<uint8_t, 16> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct NullEncoder : VideoEncoderObject {
    void set_bitrate(uint32_t) override {}
};

// A loopback socket that swallows datagrams.
struct Sink {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    Sink() {
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        const int big = 64 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    }
    void drain() {
        std::array<uint8_t, 2048> buf;
        while (recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
        }
    }
    ~Sink() { close(fd); }
};

// Counts the encoded frames the streamer has taken over: a handler of the
// appsink's signal connected after the streamer's runs once the streamer's
// has queued the frame.
struct HandOver {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t frames = 0;

    static GstFlowReturn on_sample(GstElement*, gpointer self) {
        auto* h = static_cast<HandOver*>(self);
        {
            std::lock_guard<std::mutex> guard(h->lock);
            ++h->frames;
        }
        h->changed.notify_one();
        return GST_FLOW_OK;
    }

    void wait_for(uint64_t count) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return frames >= count; });
    }
};

struct Rig {
    GstElement* pipeline = gst_pipeline_new("bench");
    GstElement* src = gst_element_factory_make("appsrc", "bench-src");
    GstElement* sink = gst_element_factory_make("appsink", "bench-sink");
    std::unique_ptr<Streamer> streamer;
    std::unique_ptr<HandOver> hand_over = std::make_unique<HandOver>();

    Rig(uint16_t port) {
        g_object_set(src, "format", GST_FORMAT_TIME, nullptr);
        g_object_set(sink, "emit-signals", TRUE, "sync", FALSE, nullptr);
        gst::link_pipeline(pipeline, {src, sink});
        auto log = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
        streamer = std::make_unique<Streamer>(
            nullptr, pipeline, src, sink, std::vector<GstElement*>{src, sink}, nullptr, nullptr,
            std::make_unique<BitrateController>(std::make_shared<NullEncoder>(), BitrateController::Config{}),
            msgs::video::VIDEO_FORMAT_VP8, 0, 1, false, 0.0, "/tmp", std::move(log));
        const uint8_t ip[4] = {127, 0, 0, 1};
        streamer->set_key(kKey.data());
        streamer->set_video_gate_address(ip, port);
        streamer->set_streaming(true, 1, 1);
        g_signal_connect(sink, "new-sample", G_CALLBACK(HandOver::on_sample), hand_over.get());
    }
};

// One frame in, and out to the socket: the service thread's update runs once
// the frame has been handed over.
void stream_one(Rig& rig, GstBuffer* frame, std::vector<msgs::video::detection_item>& none, size_t pending) {
    rig.streamer->push_frame(frame, none);
    rig.hand_over->wait_for(pending + 1);
    while (rig.streamer->pending().size() == pending) {
        rig.streamer->update();
    }
}

void BM_StreamerFrame30000(benchmark::State& state) {
    gst_init(nullptr, nullptr);
    Sink sink;
    Rig rig(ntohs(sink.addr.sin_port));
    GstBuffer* frame = gst_buffer_new_allocate(nullptr, kFrame, nullptr);
    gst_buffer_memset(frame, 0, 0x5A, kFrame);
    std::vector<msgs::video::detection_item> none;
    size_t pending = 0;
    // The pending list keeps 15 s of frames: far more than a run sends, as
    // long as the pools last; start over with a new streamer before they end.
    for (auto _ : state) {
        if (pending == 1000) {
            state.PauseTiming();
            rig.streamer.reset();
            rig = Rig(ntohs(sink.addr.sin_port));
            pending = 0;
            state.ResumeTiming();
        }
        stream_one(rig, frame, none, pending++);
        sink.drain();
    }
    state.counters["fragments/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kFragments),
                                                       benchmark::Counter::kIsRate);
    state.counters["Mbit/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kFrame * 8) / 1e6,
                                                  benchmark::Counter::kIsRate);
    gst_buffer_unref(frame);
}
BENCHMARK(BM_StreamerFrame30000)->MeasureProcessCPUTime();

// The least a sealed sender does: the frame's nonces drawn in one block, each
// block sealed into an aligned buffer and copied into place (the library's
// portable code is markedly slower on the unaligned wire positions), one
// sendto per datagram.
void BM_BareSealAndSend30000(benchmark::State& state) {
    Sink sink;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    WC_RNG rng;
    Aes aes;
    wc_InitRng(&rng);
    wc_AesInit(&aes, nullptr, INVALID_DEVID);
    wc_AesGcmSetKey(&aes, kKey.data(), kKey.size());
    std::vector<uint8_t> frame(kFrame + 14, 0x5A);
    std::array<uint8_t, 1500> out{};
    alignas(16) std::array<uint8_t, 1500> staging{};
    std::array<uint8_t, 12 * 2 * kFragments> nonces{};
    for (auto _ : state) {
        wc_RNG_GenerateBlock(&rng, nonces.data(), nonces.size());
        size_t k = 0;
        for (size_t offset = 0; offset < kFrame; offset += 1400) {
            const size_t n = std::min<size_t>(1400, kFrame - offset);
            memcpy(out.data() + 5, nonces.data() + 12 * k++, 12);
            wc_AesGcmEncrypt(&aes, staging.data(), frame.data(), 26, out.data() + 5, 12, out.data() + 43, 12, nullptr,
                             0);
            memcpy(out.data() + 17, staging.data(), 26);
            memcpy(out.data() + 55, nonces.data() + 12 * k++, 12);
            wc_AesGcmEncrypt(&aes, staging.data(), frame.data() + offset, static_cast<word32>(n + 14),
                             out.data() + 55, 12, out.data() + 81 + n, 12, nullptr, 0);
            memcpy(out.data() + 67, staging.data(), n + 14);
            sendto(fd, out.data(), 93 + n, 0, reinterpret_cast<sockaddr*>(&sink.addr), sizeof(sink.addr));
        }
        sink.drain();
    }
    state.counters["fragments/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kFragments),
                                                       benchmark::Counter::kIsRate);
    state.counters["Mbit/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kFrame * 8) / 1e6,
                                                  benchmark::Counter::kIsRate);
    wc_AesFree(&aes);
    wc_FreeRng(&rng);
    close(fd);
}
BENCHMARK(BM_BareSealAndSend30000)->MeasureProcessCPUTime();

// Allocations per frame over 1000 frames, once the stream runs.
void BM_StreamerAllocationsPerFrame(benchmark::State& state) {
    gst_init(nullptr, nullptr);
    Sink sink;
    GstBuffer* frame = gst_buffer_new_allocate(nullptr, kFrame, nullptr);
    std::vector<msgs::video::detection_item> none;
    for (auto _ : state) {
        state.PauseTiming();
        Rig rig(ntohs(sink.addr.sin_port));
        stream_one(rig, frame, none, 0);  // warm-up: the pending list's first growth, GStreamer's caches
        sink.drain();
        state.ResumeTiming();
        g_allocations = 0;
        g_counting = true;
        for (size_t i = 1; i <= 1000; ++i) {
            stream_one(rig, frame, none, i);
            sink.drain();
        }
        g_counting = false;
        state.counters["new per frame"] = static_cast<double>(g_allocations.load()) / 1000.0;
    }
    gst_buffer_unref(frame);
}
BENCHMARK(BM_StreamerAllocationsPerFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
