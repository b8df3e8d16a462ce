#include "orvanta/ornet/ornet_bridge.h"

#include <cstring>

#include "orvanta/console/console.h"
#include "orvanta/framework_topics/framework_topics.h"

namespace orvanta {

using guarantor::NodeAddressType;
using guarantor::StreamID;
using ornet::ORNetHandler;

namespace {

// The src field of a received packet, for log lines; 0 when the frame is too
// short to hold one.
uint32_t packet_source(const ConstSlice<uint8_t>& bytes) {
    return bytes.len < 4 ? 0 : ::msgcodec::load<uint32_t>(bytes.data);
}

}  // namespace

ORNetBridge::Refusal ORNetBridge::refusal_of(int parse_result) {
    switch (parse_result) {
        case ornet::PACKETIZER_TOO_BIG:
            return REFUSED_TOO_BIG;
        case ornet::PACKETIZER_TOO_SHORT_FOR_CIPHER:
            return REFUSED_TOO_SHORT_FOR_CIPHER;
        case ornet::PACKETIZER_CIPHER_ERROR:
            return REFUSED_CIPHER_ERROR;
        case ornet::PACKETIZER_TOO_SHORT_FOR_HEADER:
            return REFUSED_TOO_SHORT_FOR_HEADER;
        default:
            return REFUSED_OTHER_ERROR;
    }
}

ORNetBridge::ORNetBridge() : ORNetBridge(topics::parameters_update()) {}

ORNetBridge::ORNetBridge(ornet::ParametersUpdateTopic* parameters_update, size_t accepted_nonces)
    : _parameters_update(parameters_update),
      _packetizer(Slice<uint8_t>{_plaintext.data(), 0, _plaintext.size()}),
      _guarantor(this, this),
      _accepted_nonces(accepted_nonces) {
    _guarantor.set_response_timeout(ornet::ORNET_RESPONSE_TIMEOUT_US);
    // The nonce record refuses copies of packets it has seen; a sealed
    // request held back and sent later was never seen, only overtaken.
    _guarantor.set_request_order_window(ornet::ORNET_REQUEST_ORDER_WINDOW_US);
}

ORNetBridge::~ORNetBridge() {
    explicit_bzero(_config.key, sizeof(_config.key));
}

bool ORNetBridge::add_device(const ornet::DeviceEntry& entry) {
    if (entry.device == nullptr) {
        return false;
    }
    return _devices.push_back(entry);
}

bool ORNetBridge::add_handler(ORNetHandler& handler) { return _handlers.push_back(&handler); }

void ORNetBridge::set_config(const ornet::OrnetConfig& config) {
    debug_named(_name, "Update config. ADDR = 0x%08X, UTM_ADDR = 0x%08x", config.address, config.utm_address);
    // Nonces are unique per key only: under a new key an old nonce is no
    // replay, while the same key again must still refuse what it took.
    if (!_configured || memcmp(_config.key, config.key, sizeof(config.key)) != 0) {
        _accepted_nonces.clear();
    }
    _config = config;
    if (!_packetizer.set_key(_config.key)) {
        // Encryption still goes on: without a key nothing is sent rather than
        // anything being sent in the clear.
        debug_named(_name, "ERROR installing the ORNet key");
    }
    _packetizer.set_encrypt(true);
    _configured = true;
    if (_guarantor.peer_addresses.size != 0 && _guarantor.peer_addresses[0] != _config.utm_address) {
        _guarantor.clear_peers();
        _guarantor.add_peer(_config.utm_address);
    }
}

void ORNetBridge::on_frame(net_device::NetDevice& device, const net_device::Frame& frame) {
    (void)device;
    if (frame.protocol != ornet::ORNET_FRAME_PROTOCOL) {
        return;
    }
    // Refusals are caused from outside at any rate: each kind is logged at
    // its first packet, then at most once a second with the count held back.
    const int64_t now = _guarantor.clock();
    ornet::ORPacket packet;
    const int result = _packetizer.parse(frame.data, packet);
    if (result != ornet::PACKETIZER_OK) {
        debug_named_limited(_refusal_lines[refusal_of(result)], now, _name, "ERROR handling packet from 0x%08X: %s",
                            packet_source(frame.data), ornet::Packetizer::format_error(result));
        return;
    }
    const bool sealed = frame.data[9] != 0;
    // A plain packet would let anyone who reaches a device set parameters or
    // fake the ground peer, so none is taken while encryption is on.
    if (_packetizer.encrypt() && !sealed) {
        debug_named_limited(_refusal_lines[REFUSED_PLAIN], now, _name,
                            "ERROR dropping plain packet from 0x%08X: encryption is on", packet.src);
        return;
    }
    // A sealed packet opens for anyone who captured it, as often as it is
    // sent: its nonce, new for every packet the key's holder seals, is taken
    // once only.
    if (sealed && !_accepted_nonces.accept(frame.data.data + ornet::PACKET_HEADER_SIZE)) {
        debug_named_limited(_refusal_lines[REFUSED_REPLAY], now, _name,
                            "ERROR refusing replayed packet from 0x%08X: its nonce was taken before", packet.src);
        return;
    }
    if (packet.protocol != ornet::ORNET_INNER_PROTOCOL) {
        return;
    }
    // Once configured, only the ground peer may take the guarantor's single
    // peer slot; anyone else would lock the ground out.
    if (_configured && packet.src != _config.utm_address) {
        return;
    }
    (void)_guarantor.handle_frame(packet.src, packet.protocol, packet.payload);
}

void ORNetBridge::handle_data_message(NodeAddressType peer, uint8_t protocol, const ::msgcodec::MessageInfo& message) {
    (void)protocol;
    for (ORNetHandler* handler : _handlers) {
        handler->handle_ornet_data_message(peer, message);
    }
}

bool ORNetBridge::handle_request(NodeAddressType peer, uint8_t protocol, const ::msgcodec::MessageInfo& message,
                                 Slice<uint8_t>& response) {
    (void)protocol;
    // What a handler wrote before declining must not end up in another's answer.
    const size_t start = response.len;
    for (ORNetHandler* handler : _handlers) {
        response.len = start;
        if (handler->handle_ornet_request(peer, message, response)) {
            return true;
        }
    }
    response.len = start;
    return false;
}

bool ORNetBridge::refuse_request(NodeAddressType peer, uint8_t protocol, const ::msgcodec::MessageInfo& message,
                                 Slice<uint8_t>& response) {
    (void)protocol;
    const size_t start = response.len;
    for (ORNetHandler* handler : _handlers) {
        response.len = start;
        if (handler->refuse_ornet_request(peer, message, response)) {
            return true;
        }
    }
    response.len = start;
    return false;
}

void ORNetBridge::handle_request_failure(uint16_t request_index) {
    for (ORNetHandler* handler : _handlers) {
        handler->handle_ornet_request_failure(request_index);
    }
}

void ORNetBridge::handle_response(NodeAddressType peer, uint16_t request_index, uint8_t protocol,
                                  const ::msgcodec::MessageInfo& message) {
    (void)protocol;
    for (ORNetHandler* handler : _handlers) {
        handler->handle_ornet_response(peer, request_index, message);
    }
}

void ORNetBridge::send_message(NodeAddressType peer, StreamID stream, uint8_t protocol,
                               const ConstSlice<uint8_t>& record) {
    Slice<uint8_t> out{_packet.data(), 0, _packet.size()};
    const ornet::ORPacket packet{_config.address, peer, protocol, 0, record};
    const int result = _packetizer.serialize(packet, out);
    if (result != ornet::PACKETIZER_OK) {
        debug_named(_name, "ERROR sending packet to 0x%08X: %s", peer, ornet::Packetizer::format_error(result));
        return;
    }
    for (size_t i = 0; i < _devices.size; ++i) {
        const ornet::DeviceEntry& entry = _devices[i];
        if (stream >= 0 && entry.decimation > 1 && !should_send(stream, static_cast<uint8_t>(i))) {
            continue;
        }
        net_device::Frame frame;
        frame.protocol = ornet::ORNET_FRAME_PROTOCOL;
        frame.src = entry.device->get_address();
        frame.dst = net_device::MESSAGE_ADDR_BROADCAST;
        frame.data = out.as_const();
        (void)entry.device->send_raw(frame);
    }
}

bool ORNetBridge::should_send(StreamID stream, uint8_t position) {
    if (stream < 0 || position >= _devices.size) {
        return true;
    }
    const uint8_t decimation = _devices[position].decimation;
    if (decimation <= 1) {
        return true;
    }
    auto& slots = _decimation[position];
    for (DecimationSlot& slot : slots) {
        if (slot.stream == stream) {
            if (slot.count + 1 < decimation) {
                ++slot.count;
                return false;
            }
            slot.count = 0;
            return true;
        }
    }
    // A new stream takes the highest free slot; with none free it takes the
    // last one, whose stream starts counting again when it next sends.
    size_t chosen = slots.size() - 1;
    for (size_t i = slots.size(); i-- > 0;) {
        if (slots[i].stream == guarantor::NO_STREAM) {
            chosen = i;
            break;
        }
    }
    slots[chosen] = DecimationSlot{stream, 1};
    return false;
}

void ORNetBridge::update(const long& now) {
    msgs::autopilot::parameters_update message;
    const bool changed = _parameters_update.get_topic() != nullptr && _parameters_update.update(message);
    if (changed || _first_update) {
        _first_update = false;
        for (ORNetHandler* handler : _handlers) {
            handler->on_parameters_update();
        }
    }
    for (ORNetHandler* handler : _handlers) {
        handler->update(now);
    }
}

}  // namespace orvanta
