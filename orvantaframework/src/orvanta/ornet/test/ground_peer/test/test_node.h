#pragma once

// A small node built from the framework's networking, for the ground peer's
// own tests: the ORNet bridge with the parameters handler and a handler of
// its own, and a companions manager with one companion for node 53, all on
// one UDP gate device from the device factory, like a vehicle's gate. The
// same node runs inside the test process and as the program `ground-peer-node`.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/companions/companions_manager.h"
#include "orvanta/event_system/event_processor.h"
#include "orvanta/net_device_factory/net_device_factory.h"
#include "orvanta/net_device_udp/net_device_udp.h"
#include "orvanta/ornet/ornet_bridge.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/remote_parameters/parameters_handler.h"

namespace orvanta::ground_peer::test {

// What the node's handlers saw, in order.
struct Seen {
    char kind;  // 'd' data, 'q' request
    uint8_t id;
    std::vector<uint8_t> payload;
};

// ORNet side: vehicle_position every 100 ms, system_command answered with
// system_command_result (1 for command 99, else 0), mission chunks kept and
// acknowledged; mission_start is left unanswered.
class NodeHandler : public ornet::ORNetHandler {
public:
    static constexpr int32_t kLat = 557500000;  // 55.75 degrees
    static constexpr int32_t kLon = 376100000;  // 37.61 degrees
    static constexpr int32_t kAlt = 150000;     // 150 m

    explicit NodeHandler(ORNetBridge& bridge) : ORNetHandler(bridge, 100000) {}

    void send(const long& now) override {
        (void)now;
        uint8_t payload[41] = {};
        store(payload + 8, kLat);
        store(payload + 12, kLon);
        store(payload + 16, kAlt);
        payload[40] = flags;
        msgcodec::MessageInfo message{sizeof(payload), 2, payload};
        _bridge.get_guarantor().send_data(_bridge.get_config().utm_address, 0x502, 5, message);
    }

    void handle_ornet_data_message(uint32_t peer, const msgcodec::MessageInfo& m) override {
        (void)peer;
        seen.push_back({'d', m.id, {m.data, m.data + m.size}});
    }

    bool handle_ornet_request(uint32_t peer, const msgcodec::MessageInfo& m, Slice<uint8_t>& response) override {
        (void)peer;
        seen.push_back({'q', m.id, {m.data, m.data + m.size}});
        if (m.id == 37 && m.size >= 9) {
            return reply(response, 38, m.data[8] == 99 ? 1 : 0);
        }
        if (m.id == 31 && m.size >= 20) {
            const uint64_t hash = msgcodec::load<uint64_t>(m.data);
            const uint32_t offs = msgcodec::load<uint32_t>(m.data + 8);
            const uint32_t n = msgcodec::load<uint32_t>(m.data + 16);
            if (n > m.size - 20) {
                return false;
            }
            std::vector<uint8_t>& file = missions[hash];
            if (file.size() < offs + n) {
                file.resize(offs + n);
            }
            std::copy(m.data + 20, m.data + 20 + n, file.begin() + offs);
            largest_chunk = std::max<size_t>(largest_chunk, n);
            return reply(response, 35, 0);
        }
        return false;
    }

    int requests_of(uint8_t id) const {
        int n = 0;
        for (const Seen& s : seen) {
            n += s.kind == 'q' && s.id == id;
        }
        return n;
    }

    uint8_t flags = 0;
    std::vector<Seen> seen;
    std::map<uint64_t, std::vector<uint8_t>> missions;
    size_t largest_chunk = 0;

private:
    template <typename T>
    static void store(uint8_t* at, T v) {
        msgcodec::store<T>(at, v);
    }
    static bool reply(Slice<uint8_t>& response, uint8_t id, uint8_t value) {
        const uint8_t record[6] = {id, 1, 0, 0, 0, value};
        return response.append(record, sizeof(record));
    }
};

// Node 53 on the local bus: time_sync every second; a shutdown request when
// asked; its heartbeats and the responses it gets are kept.
class MonitorCompanion : public Companion {
public:
    uint32_t get_address() const override { return 53; }
    const char* get_name() const override { return "TestMonitor"; }
    uint8_t get_protocol() const override { return 6; }
    void set_guarantor(guarantor::Guarantor& guarantor) override { _guarantor = &guarantor; }

    void update(const long& now) override {
        if (_last_sync == 0 || now - _last_sync >= 1000000) {
            _last_sync = now;
            uint8_t time[8];
            msgcodec::store<int64_t>(time, now);
            _guarantor->send_data(53, 0x609, 6, msgcodec::MessageInfo{8, 9, time});
        }
        if (shutdown_wanted) {
            shutdown_wanted = false;
            const uint8_t reboot = 1;
            _guarantor->send_request(53, 6, msgcodec::MessageInfo{1, 18, &reboot});
        }
    }

    void handle_data_message(guarantor::NodeAddressType peer, uint8_t protocol,
                             const msgcodec::MessageInfo& m) override {
        (void)protocol;
        if (peer == 53 && m.id == 6) {
            heartbeats++;
        }
    }
    void handle_response(guarantor::NodeAddressType, uint16_t, uint8_t, const msgcodec::MessageInfo& m) override {
        responses.push_back({'r', m.id, {m.data, m.data + m.size}});
    }
    void handle_request_failure(uint16_t) override { failures++; }

    bool shutdown_wanted = false;
    int heartbeats = 0;
    int failures = 0;
    std::vector<Seen> responses;

private:
    guarantor::Guarantor* _guarantor = nullptr;
    long _last_sync = 0;
};

class TestNode : public net_device::NetDeviceMessageHandlerI {
    // First, so that everything that refers to the gate goes before it.
    net_device::NetDeviceFactory _factory;
    std::unique_ptr<net_device::NetDevice> _device;
    event_system::EventProcessorAlloc<2> _loop;

public:
    // `gate` is a device description without an address; the node's device
    // address is 1, like a vehicle's gate.
    TestNode(const std::string& gate, const std::optional<ornet::OrnetConfig>& config)
        : _device(_factory.make_net_device(gate, 1)) {
        if (_device == nullptr) {
            return;
        }
        _device->set_handler(this);
        bridge.add_device({_device.get(), 1});
        _loop.add_entry(_device.get());
        manager = std::make_unique<CompanionsManagerAlloc<8, 24, 128>>(*_device);
        manager->add_companion(monitor);
        if (config) {
            bridge.set_config(*config);
        }
    }

    bool ok() const { return _device != nullptr; }

    // The gate's own UDP port.
    uint16_t port() const {
        auto* udp = dynamic_cast<net_device::NetDeviceUDP*>(_device.get());
        sockaddr_in bound{};
        socklen_t len = sizeof(bound);
        if (udp == nullptr || ::getsockname(udp->get_socket(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
            return 0;
        }
        return ntohs(bound.sin_port);
    }

    // Guarantors and companions follow `clock` (a test's simulated time).
    void set_clock(const std::function<int64_t()>& clock) {
        bridge.get_guarantor().clock = clock;
        manager->set_clock(clock);
    }

    // One turn of the node's main loop.
    void turn(long now, long wait_us = 0) {
        _loop.process(wait_us);
        manager->update(now);
        bridge.update(now);
        bridge.get_guarantor().update();
    }

    // The gate carries ORNet and the local bus; each side takes its own.
    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override {
        if (frame.protocol == ornet::ORNET_FRAME_PROTOCOL) {
            bridge.on_frame(device, frame);
        } else {
            manager->on_frame(device, frame);
        }
    }

    ORNetBridge bridge;
    ornet::ParametersHandler parameters{bridge};
    NodeHandler handler{bridge};
    MonitorCompanion monitor;
    std::unique_ptr<CompanionsManagerAlloc<8, 24, 128>> manager;
    ::orvanta::Parameter<int32_t> count{"TST_COUNT", 7};
    ::orvanta::Parameter<float> gain{"TST_GAIN", 1.5f};
};

}  // namespace orvanta::ground_peer::test
