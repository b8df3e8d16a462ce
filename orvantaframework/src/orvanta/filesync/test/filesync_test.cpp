// File synchronisation end to end: the ground server on one in-process link
// to the node's ORNet bridge, the file-synchronisation node (52) and its
// neighbours on another link to the companions manager. The test plays the
// ground and the nodes, writing and reading their records from the wire
// layout.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/companions/companions_manager.h"
#include "orvanta/companions/test/companion_bus_peer.h"
#include "orvanta/event_system/event_processor.h"
#include "orvanta/filesync/sync_companion.h"
#include "orvanta/filesync/sync_ornet_handler.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/net_device/net_device_local.h"
#include "orvanta/ornet/ornet_bridge.h"
#include "support/capture_stdout.h"

namespace orvanta {
namespace {

using guarantor::test::Record;
using test::Bytes;
using test::get_u16;
using test::get_u32;
using test::get_u64;
using test::put_text;
using test::put_u16;
using test::put_u32;
using test::put_u64;

constexpr int64_t kSecond = 1000000;
constexpr uint32_t kUtm = 0x00C0FFEE;
constexpr uint32_t kNode = 0x0A0B0C0D;
constexpr uint8_t kOrnetFrame = 10;
constexpr uint8_t kOrnetInner = 5;
constexpr uint8_t kVorlan = 6;
constexpr size_t kSlots = 16;

using orvanta::test::capture_stdout;

// The ground server: plain ORNet packets (the node's encryption is switched
// off) around single guarantor records.
class Ground : public net_device::NetDeviceMessageHandlerI {
public:
    explicit Ground(net_device::NetDevice& end) : _end(end) { _end.set_handler(this); }

    void send_request(uint8_t id, const Bytes& payload) {
        Bytes packet;
        put_u32(packet, kUtm);
        put_u32(packet, kNode);
        packet.push_back(kOrnetInner);
        packet.push_back(0);
        const Bytes record = guarantor::test::record(_next_seq++, 1, id, payload);
        packet.insert(packet.end(), record.begin(), record.end());
        net_device::Frame frame;
        frame.protocol = kOrnetFrame;
        frame.src = _end.get_address();
        frame.dst = net_device::MESSAGE_ADDR_BROADCAST;
        frame.data = ConstSlice<uint8_t>{packet.data(), packet.size()};
        ASSERT_EQ(_end.send_raw(frame), 0);
    }

    void on_frame(net_device::NetDevice&, const net_device::Frame& frame) override {
        const Bytes bytes(frame.data.begin(), frame.data.end());
        ASSERT_EQ(frame.protocol, kOrnetFrame);
        ASSERT_GE(bytes.size(), 10u);
        EXPECT_EQ(get_u32(&bytes[0]), kNode);
        EXPECT_EQ(get_u32(&bytes[4]), kUtm);
        EXPECT_EQ(bytes[8], kOrnetInner);
        EXPECT_EQ(bytes[9], 0) << "plain";
        const auto record = guarantor::test::read_record(Bytes(bytes.begin() + 10, bytes.end()));
        ASSERT_TRUE(record.has_value()) << "one record per packet";
        records.push_back(*record);
    }

    std::vector<Record> of_type(uint8_t type) const {
        std::vector<Record> out;
        for (const Record& r : records) {
            if (r.type == type) {
                out.push_back(r);
            }
        }
        return out;
    }

    std::vector<Record> records;

private:
    net_device::NetDevice& _end;
    uint32_t _next_seq = 0;
};

struct SyncRequest {
    uint32_t ornet_id = 0x01020304;
    uint32_t flight_id = 77;
    uint16_t timeout = 600;
    uint8_t request_type = 2;
    std::string peer_url = "sftp://pilot:hunter2@files.example/upload";
    std::string peer_pass = "s3cr3t-pass";
    std::string resource_type = "photos";
};

// filesync_request's payload, the same for the ground's id 247 and the
// node's id 0.
Bytes request_payload(const SyncRequest& r) {
    Bytes out;
    put_u32(out, r.ornet_id);
    put_u32(out, r.flight_id);
    put_u16(out, r.timeout);
    out.push_back(r.request_type);
    put_text(out, r.peer_url);
    put_text(out, r.peer_pass);
    put_text(out, r.resource_type);
    return out;
}

std::optional<SyncRequest> read_request(const Bytes& p) {
    if (p.size() < 23) {
        return std::nullopt;
    }
    SyncRequest r;
    r.ornet_id = get_u32(&p[0]);
    r.flight_id = get_u32(&p[4]);
    r.timeout = get_u16(&p[8]);
    r.request_type = p[10];
    size_t at = 11;
    for (std::string* s : {&r.peer_url, &r.peer_pass, &r.resource_type}) {
        if (p.size() - at < 4 || p.size() - at - 4 < get_u32(&p[at])) {
            return std::nullopt;
        }
        const uint32_t n = get_u32(&p[at]);
        s->assign(reinterpret_cast<const char*>(&p[at + 4]), n);
        at += 4 + n;
    }
    if (at != p.size()) {
        return std::nullopt;
    }
    return r;
}

struct SyncStatus {
    uint64_t flight_size = 5000000000ULL;
    uint64_t progress_size = 1234567;
    uint32_t ornet_id = 0x01020304;
    uint32_t flight_id = 77;
    uint32_t flight_count = 40;
    uint32_t progress_count = 12;
    uint32_t speed = 800000;
    uint8_t status_code = 3;
    uint8_t error_flags = 0x81;
    std::string peer_url = "sftp://files.example/upload";
    std::string message = "uploading";

    bool operator==(const SyncStatus&) const = default;
};

Bytes status_payload(const SyncStatus& s) {
    Bytes out;
    put_u64(out, s.flight_size);
    put_u64(out, s.progress_size);
    put_u32(out, s.ornet_id);
    put_u32(out, s.flight_id);
    put_u32(out, s.flight_count);
    put_u32(out, s.progress_count);
    put_u32(out, s.speed);
    out.push_back(s.status_code);
    out.push_back(s.error_flags);
    put_text(out, s.peer_url);
    put_text(out, s.message);
    return out;
}

std::optional<SyncStatus> read_status(const Bytes& p) {
    if (p.size() < 46) {
        return std::nullopt;
    }
    SyncStatus s;
    s.flight_size = get_u64(&p[0]);
    s.progress_size = get_u64(&p[8]);
    s.ornet_id = get_u32(&p[16]);
    s.flight_id = get_u32(&p[20]);
    s.flight_count = get_u32(&p[24]);
    s.progress_count = get_u32(&p[28]);
    s.speed = get_u32(&p[32]);
    s.status_code = p[36];
    s.error_flags = p[37];
    size_t at = 38;
    for (std::string* text : {&s.peer_url, &s.message}) {
        if (p.size() - at < 4 || p.size() - at - 4 < get_u32(&p[at])) {
            return std::nullopt;
        }
        const uint32_t n = get_u32(&p[at]);
        text->assign(reinterpret_cast<const char*>(&p[at + 4]), n);
        at += 4 + n;
    }
    if (at != p.size()) {
        return std::nullopt;
    }
    return s;
}

// filesync_storage_status's payload with n resources numbered from 1.
Bytes storage_payload(uint32_t n, const std::string& names = "") {
    Bytes out;
    put_u64(out, 111);
    put_u64(out, 999);
    put_u32(out, 7);
    put_u32(out, n);
    for (uint32_t i = 1; i <= n; ++i) {
        put_u64(out, 1000 * i);
        put_u32(out, 0x100 + i);
        put_u32(out, 200 + i);
        put_u16(out, static_cast<uint16_t>(i));
        out.push_back(static_cast<uint8_t>(i % 3));
    }
    put_text(out, names);
    return out;
}

// A vorlan ack record (id 3), as the file-synchronisation node answers.
bool node_ack(const msgcodec::MessageInfo&, Slice<uint8_t>& reply) {
    const uint8_t record[] = {3, 1, 0, 0, 0, 0};
    return reply.append(record, sizeof(record));
}

class FileSyncTest : public ::testing::Test {
protected:
    FileSyncTest() : ground(ground_link.end_b()), bus(bus_link.end_a(), now) {
        bridge.add_device({&ground_link.end_a(), 1});
        ground_link.end_a().set_handler(&bridge);
        ornet::OrnetConfig config;
        config.utm_address = kUtm;
        config.address = kNode;
        bridge.set_config(config);
        bridge.set_encrypt(false);

        bus_link.end_b().set_handler(&companions);
        companions.set_clock([this] { return now; });
        companions.add_companion(sync);
        bus.node(52).reply = node_ack;

        for (auto* end : {&ground_link.end_a(), &ground_link.end_b(), &bus_link.end_a(), &bus_link.end_b()}) {
            loop.add_entry(end);
        }
    }

    void pump() {
        for (int pass = 0; pass < 100; ++pass) {
            loop.process(0);
            if (ground_link.free_slots() == kSlots && bus_link.free_slots() == kSlots) {
                return;
            }
        }
        FAIL() << "frames left on a link";
    }

    // One turn of the node's main loop, with the network settled around it.
    void turn() {
        pump();
        now += 1000;
        bridge.update(now);
        companions.update(now);
        pump();
    }

    // Node `from` sends one data record on protocol 6 to the node.
    void node_sends(uint8_t from, uint8_t id, const Bytes& payload) {
        bus.node(from).guarantor.send_data(1, (kVorlan << 8) | id, kVorlan, test::message(id, payload));
    }

    std::vector<test::NodeCall> requests_at_52() const { return const_cast<test::PeerBus&>(bus).node(52).of_kind('q'); }

    uint64_t revision(TopicBase& topic) {
        std::lock_guard<Mutex> lock(topic.mutex);
        return topic.get_last_revision();
    }

    int64_t now = 100 * kSecond;
    filesync::RequestTopic requests{"TEST_FILESYNC_REQUEST", -1, 0, false};
    filesync::StatusTopic status{"TEST_FILESYNC_STATUS", -1, 0, false};
    filesync::StorageStatusTopic storage{"TEST_FILESYNC_STORAGE_STATUS", -1, 0, false};
    ServiceActivityTopic activity{"TEST_SERVICE_ACTIVITY", -1, 0, false};

    net_device::LocalP2PLink<kSlots> ground_link{1, 200};
    ORNetBridge bridge{nullptr};
    ornet::SyncOrnetHandler sync_handler{bridge, &requests, &status, &storage};
    Ground ground;

    net_device::LocalP2PLink<kSlots> bus_link{0, 1};
    CompanionsManagerAlloc<8, 24, 128> companions{bus_link.end_b(), &activity};
    SyncCompanion sync{&requests, &status, &storage};
    test::PeerBus bus;

    event_system::EventProcessorAlloc<4> loop;
};

TEST_F(FileSyncTest, AGroundRequestBecomesARequestToNode52AndIsAcknowledged) {
    const SyncRequest sent;
    const std::string out = capture_stdout([&] {
        ground.send_request(247, request_payload(sent));
        turn();
    });

    const auto responses = ground.of_type(2);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].seq, 0u);
    EXPECT_EQ(responses[0].id, 46);
    EXPECT_EQ(responses[0].payload, Bytes{0});

    const auto at_52 = requests_at_52();
    ASSERT_EQ(at_52.size(), 1u);
    EXPECT_EQ(at_52[0].protocol, kVorlan);
    EXPECT_EQ(at_52[0].id, 0);
    const auto relayed = read_request(at_52[0].payload);
    ASSERT_TRUE(relayed.has_value());
    EXPECT_EQ(relayed->ornet_id, sent.ornet_id);
    EXPECT_EQ(relayed->flight_id, sent.flight_id);
    EXPECT_EQ(relayed->timeout, sent.timeout);
    EXPECT_EQ(relayed->request_type, sent.request_type);
    EXPECT_EQ(relayed->peer_url, sent.peer_url);
    EXPECT_EQ(relayed->peer_pass, sent.peer_pass);
    EXPECT_EQ(relayed->resource_type, sent.resource_type);

    EXPECT_NE(out.find("SyncOrnetHandler: Got sync request\n"
                       "SyncOrnetHandler: Filesync request info:\n"
                       "type: 2, ornet: 0x01020304, flight_id: 77, resource_type: photos\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("SyncCompanion: Got filesync_request type: 2, ornet: 0x01020304, flight_id: 77, "
                       "resource_type: photos\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << "the password is never printed";
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << "nor the credentials in the peer's address";
    EXPECT_EQ(out.find("sftp://"), std::string::npos);
}

TEST_F(FileSyncTest, RequestSizesToNode52) {
    // The companions' guarantor keeps a request in 128 bytes: 5 of guarantor
    // header, 28 of record with empty strings, so 95 bytes of strings.
    struct Case {
        size_t url;
        size_t pass;
        size_t type;
        bool reaches;
    };
    const Case cases[] = {
        {0, 0, 0, true},
        {40, 40, 15, true},
        {40, 40, 16, false},
        {95, 0, 0, true},
        {0, 0, 96, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.url << "+" << c.pass << "+" << c.type);
        SyncRequest r;
        r.peer_url.assign(c.url, 'u');
        r.peer_pass.assign(c.pass, 'p');
        r.resource_type.assign(c.type, 't');
        const size_t before = requests_at_52().size();
        const std::string out = capture_stdout([&] {
            ground.send_request(247, request_payload(r));
            turn();
        });
        EXPECT_EQ(ground.of_type(2).back().payload, Bytes{0}) << "the ground's request is taken in any case";
        const auto at_52 = requests_at_52();
        if (c.reaches) {
            ASSERT_EQ(at_52.size(), before + 1);
            EXPECT_EQ(at_52.back().payload.size(), 23 + c.url + c.pass + c.type);
            EXPECT_EQ(out.find("Failed to send sync request"), std::string::npos);
        } else {
            EXPECT_EQ(at_52.size(), before);
            EXPECT_NE(out.find("SyncCompanion: Failed to send sync request\n"), std::string::npos) << out;
        }
    }
}

TEST_F(FileSyncTest, AnUnreadableGroundRequestIsRefusedWith0xFF) {
    const Bytes whole = request_payload(SyncRequest{});
    struct Case {
        const char* what;
        Bytes payload;
    };
    const Case cases[] = {
        {"10 bytes", Bytes(whole.begin(), whole.begin() + 10)},
        {"fixed part only", Bytes(whole.begin(), whole.begin() + 11)},
        {"last string cut short", Bytes(whole.begin(), whole.end() - 1)},
        {"a string count past the end", [&] {
             Bytes b = whole;
             b[11] = 0xF0;
             b[12] = b[13] = b[14] = 0xFF;
             return b;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t before = revision(requests);
        const std::string out = capture_stdout([&] {
            ground.send_request(247, c.payload);
            turn();
        });
        EXPECT_EQ(ground.of_type(2).back().id, 46);
        EXPECT_EQ(ground.of_type(2).back().payload, Bytes{0xFF});
        EXPECT_EQ(revision(requests), before) << "nothing is published";
        EXPECT_NE(out.find("SyncOrnetHandler: Failed to parse ornet sync request\n"), std::string::npos);
    }
    EXPECT_TRUE(requests_at_52().empty());
}

TEST_F(FileSyncTest, TheNodesStatusReachesTheGroundOnItsDataStream) {
    SyncStatus s;
    node_sends(52, 1, status_payload(s));
    turn();
    s.progress_size += 1000;
    s.message = "done";
    node_sends(52, 1, status_payload(s));
    turn();

    const auto data = ground.of_type(0);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].id, 248);
    EXPECT_EQ(data[0].seq, 0u);
    EXPECT_EQ(data[1].seq, 1u);
    EXPECT_EQ(read_status(data[1].payload), s);
    EXPECT_EQ(sync.get_address(), 52u);
}

TEST_F(FileSyncTest, StatusSizesToTheGround) {
    // 51 bytes of record plus the strings must fit the 507 bytes behind the
    // bridge guarantor's header.
    struct Case {
        size_t url;
        size_t message;
        bool reaches;
    };
    const Case cases[] = {{0, 0, true}, {200, 256, true}, {200, 257, false}, {0, 457, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.url << "+" << c.message);
        SyncStatus s;
        s.peer_url.assign(c.url, 'u');
        s.message.assign(c.message, 'm');
        const size_t before = ground.of_type(0).size();
        node_sends(52, 1, status_payload(s));
        turn();
        const auto data = ground.of_type(0);
        if (c.reaches) {
            ASSERT_EQ(data.size(), before + 1);
            EXPECT_EQ(data.back().payload.size() + 5, 51 + c.url + c.message);
            EXPECT_EQ(read_status(data.back().payload), s);
        } else {
            EXPECT_EQ(data.size(), before);
        }
    }
}

TEST_F(FileSyncTest, AStatusFromAnyNodeOfTheBusCounts) {
    SyncStatus s;
    s.message = "from the payload manager's address";
    node_sends(50, 1, status_payload(s));
    turn();
    const auto data = ground.of_type(0);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(read_status(data[0].payload), s);
}

TEST_F(FileSyncTest, StorageStatusSizesToTheGround) {
    // 33 bytes of record plus 19 per resource and the names fit 507 bytes up
    // to 24 resources; more than 32 are never forwarded.
    struct Case {
        uint32_t resources;
        std::string names;
        size_t record;  // 0: not sent
    };
    const Case cases[] = {
        {0, "", 33},
        {24, "", 489},
        {23, std::string(37, 'n'), 507},
        {23, std::string(38, 'n'), 0},
        {25, "", 0},
        {32, "", 0},
        {33, "", 0},
        {42, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resources);
        const size_t before = ground.of_type(0).size();
        const uint64_t published = revision(storage);
        node_sends(52, 57, storage_payload(c.resources, c.names));
        turn();
        EXPECT_EQ(revision(storage), published + 1) << "every readable report is published";
        const auto data = ground.of_type(0);
        if (c.record == 0) {
            EXPECT_EQ(data.size(), before);
            continue;
        }
        ASSERT_EQ(data.size(), before + 1);
        const Record& r = data.back();
        EXPECT_EQ(r.id, 246);
        EXPECT_EQ(r.payload.size() + 5, c.record);
        // The same bytes the node sent, under the ground's id.
        EXPECT_EQ(r.payload, storage_payload(c.resources, c.names));
    }
}

// Reports too large for the in-process link are handed to the companion
// directly, as the manager would pass them from a larger medium.
TEST_F(FileSyncTest, UnreadableReportsFromTheNodeAreLoggedAndDropped) {
    const Bytes status_bytes = status_payload(SyncStatus{});
    Bytes storage_bytes = storage_payload(2);
    storage_bytes[20] = 100;  // claims 100 resources
    struct Case {
        uint8_t id;
        Bytes payload;
        std::string line;
    };
    const Case cases[] = {
        {1, Bytes(status_bytes.begin(), status_bytes.begin() + 45), "SyncCompanion: Failed to parse companion sync status\n"},
        {1, Bytes(status_bytes.begin(), status_bytes.end() - 1), "SyncCompanion: Failed to parse companion sync status\n"},
        {57, Bytes(storage_bytes.begin(), storage_bytes.begin() + 27),
         "SyncCompanion: Failed to parse companion storage status size=27\n"},
        {57, storage_bytes, "SyncCompanion: Failed to parse companion storage status size=66\n"},
        // 54 resources take 1026 of the 1024 scratch bytes.
        {57, storage_payload(54), "SyncCompanion: Failed to parse companion storage status size=1054\n"},
        {56, Bytes{1, 2, 3}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const uint64_t status_before = revision(status);
        const uint64_t storage_before = revision(storage);
        const std::string out = capture_stdout([&] { sync.handle_data_message(52, kVorlan, test::message(c.id, c.payload)); });
        EXPECT_EQ(out, c.line);
        EXPECT_EQ(revision(status), status_before);
        EXPECT_EQ(revision(storage), storage_before);
    }
    EXPECT_TRUE(ground.of_type(0).empty());
}

TEST_F(FileSyncTest, TheLargestStorageReportTheScratchHoldsIsPublished) {
    // 53 resources and 16 bytes of names with their NUL fill the 1024 bytes.
    const uint64_t before = revision(storage);
    const Bytes fits = storage_payload(53, std::string(16, 'n'));
    sync.handle_data_message(52, kVorlan, test::message(57, fits));
    EXPECT_EQ(revision(storage), before + 1);
    const Bytes over = storage_payload(53, std::string(17, 'n'));
    const std::string out = capture_stdout([&] { sync.handle_data_message(52, kVorlan, test::message(57, over)); });
    EXPECT_EQ(revision(storage), before + 1);
    EXPECT_EQ(out, "SyncCompanion: Failed to parse companion storage status size=1052\n");
}

TEST_F(FileSyncTest, OtherRequestsAndRepliesWithoutRoomAreLeftToOthers) {
    Bytes payload = request_payload(SyncRequest{});
    SliceAlloc<uint8_t, 64> reply;
    const msgcodec::MessageInfo other{static_cast<uint32_t>(payload.size()), 246, payload.data()};
    EXPECT_FALSE(sync_handler.handle_ornet_request(kUtm, other, reply));

    Slice<uint8_t> small{reply.data, 0, 5};
    const msgcodec::MessageInfo request{static_cast<uint32_t>(payload.size()), 247, payload.data()};
    const uint64_t before = revision(requests);
    capture_stdout([&] { EXPECT_FALSE(sync_handler.handle_ornet_request(kUtm, request, small)); });
    EXPECT_EQ(revision(requests), before) << "nothing relayed that the ground is not told of";
}

TEST(FileSyncDefaults, BothSidesUseTheProcessTopics) {
    ORNetBridge bridge{nullptr};
    ornet::SyncOrnetHandler handler{bridge};
    SyncCompanion companion;

    // A guarantor whose sends the test keeps.
    struct Sender : guarantor::MessageSender {
        void send_message(guarantor::NodeAddressType peer, guarantor::StreamID, uint8_t protocol,
                          const ConstSlice<uint8_t>& record) override {
            sent.push_back({peer, protocol, Bytes(record.begin(), record.end())});
        }
        struct Sent {
            guarantor::NodeAddressType peer;
            uint8_t protocol;
            Bytes bytes;
        };
        std::vector<Sent> sent;
    } sender;
    guarantor::GuarantorAlloc<8, 64, 24, 128, 4, 4, 20> g(nullptr, &sender);
    companion.set_guarantor(g);

    const Bytes payload = request_payload(SyncRequest{});
    SliceAlloc<uint8_t, 64> reply;
    const msgcodec::MessageInfo request{static_cast<uint32_t>(payload.size()), 247, payload.data()};
    capture_stdout([&] {
        ASSERT_TRUE(handler.handle_ornet_request(kUtm, request, reply));
        companion.update(0);
    });
    ASSERT_EQ(sender.sent.size(), 1u);
    EXPECT_EQ(sender.sent[0].peer, 52u);
    EXPECT_EQ(sender.sent[0].protocol, kVorlan);
    // Guarantor header, then the node's record: id 0 and the same payload.
    const Bytes& bytes = sender.sent[0].bytes;
    ASSERT_GE(bytes.size(), 10u);
    EXPECT_EQ(bytes[4], 1) << "a request";
    EXPECT_EQ(bytes[5], 0);
    EXPECT_EQ(Bytes(bytes.begin() + 10, bytes.end()), payload);
    EXPECT_EQ(topics::filesync_request()->get_last_revision(), 1u);
}

}  // namespace
}  // namespace orvanta
