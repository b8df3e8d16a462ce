#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "orvanta/ornet/packetizer.h"

namespace orvanta::ornet {

// The nonces of the sealed packets a node has accepted under its current key,
// so that a captured packet sent again is refused: the guarantor alone knows a
// repeated request only for 10 s and 20 requests, and a data stream restarts
// after its window. The record is bounded: once it holds `capacity` nonces,
// each new one pushes out the oldest, so a packet replayed after that many
// newer packets (or after a restart) is not recognised.
//
// All storage is taken at construction: the nonces in arrival order in a ring,
// and an open-addressing table of ring positions twice as large for the
// look-up, so neither recording nor looking up allocates. One thread only.
class AcceptedNonces {
public:
    using Nonce = uint8_t[PACKET_NONCE_SIZE];

    // 2^17 nonces: 1.5 MiB of nonces and 1 MiB of table per bridge.
    static constexpr size_t DEFAULT_CAPACITY = size_t{1} << 17;

    // `capacity` is rounded up to a power of two, at least 2.
    explicit AcceptedNonces(size_t capacity = DEFAULT_CAPACITY);
    AcceptedNonces(const AcceptedNonces&) = delete;
    AcceptedNonces& operator=(const AcceptedNonces&) = delete;

    // Records the nonce: true when it was new, false when it is already
    // recorded (nothing changes then).
    bool accept(const uint8_t* nonce);
    bool contains(const uint8_t* nonce) const;
    // Forgets every nonce (a new key).
    void clear();

    size_t size() const { return _count; }
    size_t capacity() const { return _capacity; }

private:
    static constexpr uint32_t EMPTY = UINT32_MAX;

    struct Entry {
        Nonce bytes;
    };

    size_t home_slot(const uint8_t* nonce) const;
    // The table slot that holds ring position `position`.
    size_t slot_of(uint32_t position) const;
    // Takes the oldest nonce out of the table; its ring entry is then free.
    void drop_oldest();

    size_t _capacity;
    size_t _slot_mask;
    std::unique_ptr<Entry[]> _ring;
    std::unique_ptr<uint32_t[]> _slots;
    // The ring position the next nonce takes; the oldest sits here once the
    // ring is full.
    size_t _next = 0;
    size_t _count = 0;
};

}  // namespace orvanta::ornet
