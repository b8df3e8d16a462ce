#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "orvanta/containers/array_list.h"
#include "orvanta/console/console.h"
#include "orvanta/containers/slice.h"
#include "orvanta/guarantor/guarantor.h"
#include "orvanta/msgs/autopilot.h"
#include "orvanta/net_device/net_device.h"
#include "orvanta/net_device/runner_handler.h"
#include "orvanta/ornet/accepted_nonces.h"
#include "orvanta/ornet/ornet_handler.h"
#include "orvanta/ornet/packetizer.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/topics/topic.h"

namespace orvanta {

namespace ornet {

// A node's place on ORNet: the ground peer (UTM) it talks to, its own
// address and its AES-128 key. The key is a secret: it is never printed.
struct OrnetConfig {
    uint32_t utm_address = 0;
    uint32_t address = 0;
    uint8_t key[PACKET_KEY_SIZE] = {};
};

// One device of a bridge. Decimation 0 or 1 sends every data message; N sends
// every N-th message of each data stream. Requests and responses always go.
struct DeviceEntry {
    net_device::NetDevice* device = nullptr;
    uint8_t decimation = 1;
};

// ORNet packets are the payload of frames with this protocol.
constexpr uint8_t ORNET_FRAME_PROTOCOL = 10;
// Largest guarantor record a packet carries, and the bridge's buffer size.
constexpr size_t ORNET_PAYLOAD_MAX = 512;
constexpr size_t ORNET_BUFFER_SIZE = ORNET_PAYLOAD_MAX + PACKET_ENCRYPTED_OVERHEAD;
constexpr size_t ORNET_MAX_HANDLERS = 32;
constexpr size_t ORNET_MAX_DEVICES = 4;
constexpr size_t ORNET_DECIMATION_SLOTS = 16;
constexpr guarantor::Time ORNET_RESPONSE_TIMEOUT_US = 500000;
// A request from the ground that arrives longer than this after a newer one
// was taken has been held back on its way, not reordered: within it, a
// repeat is still answered from its stored copy.
constexpr guarantor::Time ORNET_REQUEST_ORDER_WINDOW_US = guarantor::RESPONSE_HISTORY_WINDOW_US;

using ParametersUpdateTopic = Topic<msgs::autopilot::parameters_update, 1, 0>;

}  // namespace ornet

// Connects a node to ORNet: ORNet packets in frames of protocol 10 on up to 4
// devices, a guarantor with the ground peer as its single peer, and dispatch
// of the ORNet messages to the registered handlers. Requests from the ground
// are taken in the order of its request numbers, give or take
// ORNET_REQUEST_ORDER_WINDOW_US, and each at most once, across the ground's
// restarts too: a copy of one taken is answered as what it did stands, one
// held back behind a newer one of its run for longer than that is refused
// with the guarantor's line and its handler's answer
// (Guarantor::set_request_order_window). Devices and handlers are not owned.
// Loop thread only; nothing is locked.
class ORNetBridge : public guarantor::GuarantorHandler,
                    public guarantor::MessageSender,
                    public RunnerHandler {
public:
    using Guarantor = guarantor::GuarantorAlloc<1, 8, 16, ornet::ORNET_PAYLOAD_MAX, 4, 4, 20>;

    // Reads the process's PARAMETERS_UPDATE topic.
    ORNetBridge();
    // Reads `parameters_update` instead (null: only the first update calls
    // the handlers' on_parameters_update). `accepted_nonces` bounds the
    // record of accepted nonces: a replay of a packet older than that many
    // sealed packets is no longer recognised.
    explicit ORNetBridge(ornet::ParametersUpdateTopic* parameters_update,
                         size_t accepted_nonces = ornet::AcceptedNonces::DEFAULT_CAPACITY);
    ~ORNetBridge() override;
    ORNetBridge(const ORNetBridge&) = delete;
    ORNetBridge& operator=(const ORNetBridge&) = delete;

    // Guarantor callbacks: data to every handler, a request to the first
    // handler that accepts it, responses and failures of own requests to
    // every handler.
    void handle_data_message(guarantor::NodeAddressType peer, uint8_t protocol,
                             const ::msgcodec::MessageInfo& message) override;
    bool handle_request(guarantor::NodeAddressType peer, uint8_t protocol, const ::msgcodec::MessageInfo& message,
                        Slice<uint8_t>& response) override;
    // A refused request: the first handler that serves its id words the
    // answer.
    bool refuse_request(guarantor::NodeAddressType peer, uint8_t protocol, const ::msgcodec::MessageInfo& message,
                        Slice<uint8_t>& response) override;
    void handle_request_failure(uint16_t request_index) override;
    void handle_response(guarantor::NodeAddressType peer, uint16_t request_index, uint8_t protocol,
                         const ::msgcodec::MessageInfo& message) override;

    // Passes a new PARAMETERS_UPDATE (and, on the first call, always) to every
    // handler's on_parameters_update, then runs every handler's update. The
    // guarantor's own update (request resends) is left to the owner.
    void update(const long& now) override;
    // Takes ORNet packet frames of any of the devices.
    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override;
    // The guarantor's sender: one packet, sent on every device that is due.
    void send_message(guarantor::NodeAddressType peer, guarantor::StreamID stream, uint8_t protocol,
                      const ConstSlice<uint8_t>& record) override;

    // False when 4 devices are registered or the device is null.
    bool add_device(const ornet::DeviceEntry& entry);
    // Called by the handler's constructor; a 33rd handler is refused and sets
    // the list's overflow flag.
    bool add_handler(ornet::ORNetHandler& handler);

    // Stores the configuration, installs the key and turns encryption on. A
    // guarantor peer other than the new ground peer is replaced by it. From
    // now on only the ground peer's records are taken. A new key starts an
    // empty record of accepted nonces; the same key again keeps it.
    void set_config(const ornet::OrnetConfig& config);
    const ornet::OrnetConfig& get_config() const { return _config; }
    uint32_t get_address() const { return _config.address; }
    void set_encrypt(bool on) { _packetizer.set_encrypt(on); }
    bool is_configured() const { return _configured; }

    guarantor::Guarantor& get_guarantor() { return _guarantor; }
    const ArrayList<guarantor::NodeAddressType>& get_peers() const { return _guarantor.peer_addresses; }
    // Null when the peer table is full.
    guarantor::PeerStats* get_peer_stats(uint32_t address) { return _guarantor.get_stats(address); }
    // Scratch room for handlers to build or decode a message within one call.
    Slice<uint8_t> dynamic_buffer() { return Slice<uint8_t>{_dynamic.data(), 0, _dynamic.size()}; }

    // The nonces of the sealed packets taken under the current key: a packet
    // whose nonce is among them is a replay and is refused.
    const ornet::AcceptedNonces& accepted_nonces() const { return _accepted_nonces; }

    const ArrayList<ornet::ORNetHandler*>& handlers() const { return _handlers; }
    const ArrayList<ornet::DeviceEntry>& devices() const { return _devices; }

    // Whether a data message of `stream` goes out on the device at
    // `position` now: every N-th message of a stream is sent (N = the
    // device's decimation), counted in 16 slots per device.
    bool should_send(guarantor::StreamID stream, uint8_t position);

private:
    // The kinds of refused packets, each with its own line limiter: one kind
    // flooding the log does not hide the first line of another.
    enum Refusal : size_t {
        REFUSED_TOO_BIG,
        REFUSED_TOO_SHORT_FOR_CIPHER,
        REFUSED_CIPHER_ERROR,
        REFUSED_TOO_SHORT_FOR_HEADER,
        REFUSED_OTHER_ERROR,
        REFUSED_PLAIN,
        REFUSED_REPLAY,
        REFUSAL_KINDS,
    };
    static Refusal refusal_of(int parse_result);

    struct DecimationSlot {
        guarantor::StreamID stream = guarantor::NO_STREAM;
        uint8_t count = 0;
    };

    const char* _name = "ornet_bridge";
    bool _first_update = true;
    bool _configured = false;
    Subscription<ornet::ParametersUpdateTopic> _parameters_update;
    ArrayListAlloc<ornet::ORNetHandler*, ornet::ORNET_MAX_HANDLERS> _handlers;
    std::array<uint8_t, ornet::ORNET_BUFFER_SIZE> _plaintext{};
    std::array<uint8_t, ornet::ORNET_BUFFER_SIZE> _packet{};
    std::array<uint8_t, ornet::ORNET_BUFFER_SIZE> _dynamic{};
    ornet::OrnetConfig _config;
    ornet::Packetizer _packetizer;
    ArrayListAlloc<ornet::DeviceEntry, ornet::ORNET_MAX_DEVICES> _devices;
    Guarantor _guarantor;
    std::array<std::array<DecimationSlot, ornet::ORNET_DECIMATION_SLOTS>, ornet::ORNET_MAX_DEVICES> _decimation{};
    ornet::AcceptedNonces _accepted_nonces;
    std::array<LogLimiter, REFUSAL_KINDS> _refusal_lines;
};

}  // namespace orvanta
