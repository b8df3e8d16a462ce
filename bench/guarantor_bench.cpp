// Data records through Guarantor::handle_frame (stream lookup, sequence check,
// handler call) against walking the same message records with the plain
// record reader, which only cuts them apart; and a peer's requests through
// it, kept in order or taken in any order.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "orvanta/guarantor/guarantor.h"
#include "orvanta/msgcodec/msgcodec_wrapper.h"

namespace {

using namespace orvanta::guarantor;

constexpr size_t kRecords = 16;
constexpr size_t kPayload = 32;

class Sink : public GuarantorHandler {
public:
    void handle_data_message(NodeAddressType, uint8_t, const ::msgcodec::MessageInfo& m) override {
        sum += m.size + m.data[0];
    }
    size_t sum = 0;
};

// kRecords records of kPayload bytes, each on a stream of its own, with or
// without the guarantor header in front.
std::vector<uint8_t> make_records(bool with_guarantor_header) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < kRecords; ++i) {
        if (with_guarantor_header) {
            out.insert(out.end(), {0, 0, 0, 0, RECORD_DATA});
        }
        out.push_back(static_cast<uint8_t>(i));
        out.insert(out.end(), {static_cast<uint8_t>(kPayload), 0, 0, 0});
        out.insert(out.end(), kPayload, static_cast<uint8_t>(i));
    }
    return out;
}

void BM_GuarantorDataRecords(benchmark::State& state) {
    Sink sink;
    auto g = std::make_unique<GuarantorAlloc<8, 64, 128, 512, 4, 4, 20>>(&sink, nullptr);
    g->set_response_timeout(500000);
    std::vector<uint8_t> frame = make_records(true);
    const size_t stride = RECORD_HEADER_SIZE + kPayload;
    uint32_t seq = 0;
    for (auto _ : state) {
        // Every stream moves on by one, so each record is accepted.
        ++seq;
        for (size_t i = 0; i < kRecords; ++i) {
            ::msgcodec::store<uint32_t>(frame.data() + i * stride, seq);
        }
        g->handle_frame(1, 6, orvanta::ConstSlice<uint8_t>{frame.data(), frame.size()});
    }
    benchmark::DoNotOptimize(sink.sum);
    if (g->get_stats(1)->skipped_data_messages != 0) {
        state.SkipWithError("records were skipped");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRecords));
}
BENCHMARK(BM_GuarantorDataRecords);

// Answers every request with one byte and drops what it sends: the request
// path alone, as a node's bridge or companions take the requests of a peer.
class Answerer : public GuarantorHandler, public MessageSender {
public:
    bool handle_request(NodeAddressType, uint8_t, const ::msgcodec::MessageInfo& m,
                        orvanta::Slice<uint8_t>& response) override {
        sum += m.size;
        const uint8_t answer[] = {3, 1, 0, 0, 0, 0};
        return response.append(answer, sizeof(answer));
    }
    void send_message(NodeAddressType, StreamID, uint8_t, const orvanta::ConstSlice<uint8_t>& record) override {
        sum += record.len;
    }
    size_t sum = 0;
};

// A peer's requests, each a new number, through handle_frame: kept in order
// over a window (range 1) or taken in any order (range 0). Every 16th comes
// behind the one after it, as requests in flight do.
void BM_GuarantorRequests(benchmark::State& state) {
    Answerer answerer;
    auto g = std::make_unique<GuarantorAlloc<8, 64, 128, 512, 4, 4, 20>>(&answerer, &answerer);
    int64_t now = 1000000000;
    g->clock = [&now] { return now; };
    g->set_response_timeout(500000);
    if (state.range(0) != 0) {
        g->set_request_order_window(5000000);
    }
    std::vector<uint8_t> frame{0, 0, 0, 0, RECORD_REQUEST, 11};
    frame.insert(frame.end(), {static_cast<uint8_t>(kPayload), 0, 0, 0});
    frame.insert(frame.end(), kPayload, 7);
    uint32_t seq = 0;
    for (auto _ : state) {
        const uint32_t number = seq % 16 == 14 ? seq + 1 : seq % 16 == 15 ? seq - 1 : seq;
        ++seq;
        now += 1000;
        ::msgcodec::store<uint32_t>(frame.data(), number);
        frame[RECORD_HEADER_SIZE] = static_cast<uint8_t>(seq);  // a record of its own
        g->handle_frame(1, 6, orvanta::ConstSlice<uint8_t>{frame.data(), frame.size()});
    }
    benchmark::DoNotOptimize(answerer.sum);
    if (g->get_stats(1)->received_requests != seq) {
        state.SkipWithError("requests went missing");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GuarantorRequests)->Arg(1)->Arg(0);

void BM_PlainRecordReader(benchmark::State& state) {
    const std::vector<uint8_t> records = make_records(false);
    size_t sum = 0;
    for (auto _ : state) {
        orvanta::msgcodec_wrapper::for_each_message(
            orvanta::ConstSlice<uint8_t>{records.data(), records.size()},
            [&sum](const ::msgcodec::MessageInfo& m) { sum += m.size + m.data[0]; });
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRecords));
}
BENCHMARK(BM_PlainRecordReader);

}  // namespace
