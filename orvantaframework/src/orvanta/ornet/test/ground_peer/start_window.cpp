/*
 * Sends UDP datagrams to a loopback port at a fixed pace from a background thread, builds a plain
 * request frame, and checks the messages a peer has received. The repeater's callback runs on that
 * thread, once per attempt, so whatever it captures must outlive stop() or the destructor.
 */
#include "orvanta/ornet/test/ground_peer/start_window.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "orvanta/ornet/test/ground_peer/ground_peer.h"
#include "orvanta/ornet/test/ground_peer/openssl_peer.h"

namespace orvanta::ground_peer {

DatagramRepeater::DatagramRepeater(uint16_t port, std::function<Bytes(uint64_t n)> make, int64_t every_us)
    : _fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), _make(std::move(make)) {
    // Without a socket no thread starts, and stop() then finds nothing to join.
    if (_fd >= 0) {
        _thread = std::thread([this, port, every_us] { run(port, every_us); });
    }
}

DatagramRepeater::~DatagramRepeater() {
    // Joining comes first because the thread still sends on _fd until it ends.
    stop();
    if (_fd >= 0) {
        close(_fd);
    }
}

// May take up to one interval, as the thread sees the flag only after its sleep. A second call is
// harmless: the thread is no longer joinable.
void DatagramRepeater::stop() {
    _running = false;
    if (_thread.joinable()) {
        _thread.join();
    }
}

void DatagramRepeater::run(uint16_t port, int64_t every_us) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    auto next = std::chrono::steady_clock::now();
    // n counts attempts, refused ones included, while _sent counts only datagrams sent whole.
    for (uint64_t n = 0; _running; ++n) {
        const Bytes datagram = _make(n);
        // Until the program binds the port the kernel refuses some sends
        // (the previous one's port-unreachable comes back): they go again.
        if (sendto(_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
            static_cast<ssize_t>(datagram.size())) {
            ++_sent;
        }
        // Paced, not a wait for an event: the sender stands for a peer that
        // keeps sending whatever the program does.
        next += std::chrono::microseconds(every_us);
        std::this_thread::sleep_until(next);
    }
}

Bytes plain_request_datagram(uint32_t src, uint32_t dst, uint32_t seq, uint8_t id, const Bytes& payload) {
    Bytes datagram{FRAME_ORNET, 0, FRAME_BROADCAST};
    const Bytes packet = peer_plain(src, dst, INNER_GUARANTOR, record(seq, RECORD_REQUEST, id, payload));
    datagram.insert(datagram.end(), packet.begin(), packet.end());
    return datagram;
}

// Describes the first ORNet message that is unencrypted, not from node to ground, or a response;
// empty if there is none, also when nothing was received.
std::string unsealed_or_answered(const GroundPeer& peer, uint32_t node, uint32_t ground) {
    for (const Message& m : peer.received()) {
        if (m.udp_protocol != FRAME_ORNET) {
            continue;
        }
        const std::string at = m.name() + " at " + std::to_string(m.time_us) + " us";
        if (!m.encrypted) {
            return "in the clear: " + at;
        }
        if (m.src != node || m.dst != ground) {
            return "from " + std::to_string(m.src) + " to " + std::to_string(m.dst) + ": " + at;
        }
        if (m.type == RECORD_RESPONSE) {
            return "a response: " + at;
        }
    }
    return "";
}

}  // namespace orvanta::ground_peer
