#pragma once

#include <cstddef>
#include <cstdint>

#include "orvanta/containers/array_list.h"
#include "orvanta/containers/ring_buffer.h"
#include "orvanta/containers/slice.h"
#include "orvanta/net_device/net_device.h"

namespace orvanta::net_device {

// Largest payload an in-process link carries in one frame.
constexpr size_t LOCAL_FRAME_PAYLOAD_MAX = 1024;

// A frame in flight on an in-process link, with the storage its payload
// points to.
struct LocalFrameSlot {
    Frame frame;
    SliceAlloc<uint8_t, LOCAL_FRAME_PAYLOAD_MAX> payload;
};

// One end of an in-process link. Both ends of a link share one stack of free
// slots and must be served by the same thread: nothing here is locked, the
// eventfd only wakes that thread's select.
class NetDeviceLocal : public NetDevice {
public:
    using SlotStack = ArrayList<LocalFrameSlot*>;
    using SlotQueue = RingBuffer<LocalFrameSlot*>;

    // `read_fd` is the eventfd the peer signals, `write_fd` the peer's;
    // `incoming` is this end's queue and `outgoing` the peer's.
    NetDeviceLocal(device_address address, int read_fd, int write_fd, SlotStack& free_slots, SlotQueue& incoming,
                   SlotQueue& outgoing);

    bool is_fd_set(fd_set* set) override;
    void register_fd(fd_set* read, fd_set* write, fd_set* except) override;
    // Delivers the incoming queue until it is empty, including frames the
    // handler causes to be queued for this end meanwhile.
    void on_event(uint8_t flags) override;
    // Copies the payload into a free slot with this end's own address as the
    // source: -1 (nothing queued) without a free slot, for a payload over
    // LOCAL_FRAME_PAYLOAD_MAX bytes or when the peer's queue is full; -1 also
    // when waking the peer fails, though the frame stays queued.
    int send_raw(const Frame& frame) override;

private:
    int _read_fd;
    int _write_fd;
    SlotStack* _free_slots;
    SlotQueue* _incoming;
    SlotQueue* _outgoing;
};

// Eventfd helpers of the link, kept out of the template.
int make_link_eventfd();
void close_link_eventfd(int fd);

// A connected pair of in-process ends and all their storage: N frame slots,
// the free stack, one queue per direction and one eventfd per end. The ends
// point into the link, which therefore cannot be copied or moved and must
// outlive their use.
template <size_t N>
class LocalP2PLink {
public:
    LocalP2PLink(device_address address_a, device_address address_b)
        : _fd_a(make_link_eventfd()),
          _fd_b(make_link_eventfd()),
          _end_a(address_a, _fd_a, _fd_b, _free_slots, _to_a, _to_b),
          _end_b(address_b, _fd_b, _fd_a, _free_slots, _to_b, _to_a) {
        for (auto& slot : _slots) {
            _free_slots.push_back(&slot);
        }
    }
    ~LocalP2PLink() {
        close_link_eventfd(_fd_a);
        close_link_eventfd(_fd_b);
    }
    LocalP2PLink(const LocalP2PLink&) = delete;
    LocalP2PLink& operator=(const LocalP2PLink&) = delete;

    // False when an eventfd could not be made: the ends then never wake
    // their loop, so the link must not be used.
    bool is_valid() const { return _fd_a >= 0 && _fd_b >= 0; }

    NetDeviceLocal& end_a() { return _end_a; }
    NetDeviceLocal& end_b() { return _end_b; }
    // Slots not queued and not being delivered.
    size_t free_slots() const { return _free_slots.size; }

private:
    LocalFrameSlot _slots[N];
    ArrayListAlloc<LocalFrameSlot*, N> _free_slots;
    RingBufferAlloc<LocalFrameSlot*, N> _to_a;
    RingBufferAlloc<LocalFrameSlot*, N> _to_b;
    int _fd_a;
    int _fd_b;
    NetDeviceLocal _end_a;
    NetDeviceLocal _end_b;
};

}  // namespace orvanta::net_device
