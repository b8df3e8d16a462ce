#include "orvanta/ornet/accepted_nonces.h"

#include <algorithm>
#include <cstring>

namespace orvanta::ornet {

namespace {

size_t round_up_to_power_of_two(size_t n) {
    size_t p = 2;
    while (p < n) {
        p <<= 1;
    }
    return p;
}

}  // namespace

AcceptedNonces::AcceptedNonces(size_t capacity)
    : _capacity(round_up_to_power_of_two(capacity)),
      _slot_mask(2 * _capacity - 1),
      _ring(std::make_unique_for_overwrite<Entry[]>(_capacity)),
      _slots(std::make_unique<uint32_t[]>(2 * _capacity)) {
    clear();
}

void AcceptedNonces::clear() {
    std::fill(_slots.get(), _slots.get() + _slot_mask + 1, EMPTY);
    _next = 0;
    _count = 0;
}

// Nonces are random as a rule, but a peer may count them instead, so every
// byte is mixed in before the table size cuts the hash.
size_t AcceptedNonces::home_slot(const uint8_t* nonce) const {
    uint64_t low = 0;
    uint32_t high = 0;
    memcpy(&low, nonce, sizeof(low));
    memcpy(&high, nonce + sizeof(low), sizeof(high));
    uint64_t h = low ^ (static_cast<uint64_t>(high) * 0x9E3779B97F4A7C15ull);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return static_cast<size_t>(h) & _slot_mask;
}

bool AcceptedNonces::contains(const uint8_t* nonce) const {
    for (size_t slot = home_slot(nonce);; slot = (slot + 1) & _slot_mask) {
        const uint32_t position = _slots[slot];
        if (position == EMPTY) {
            return false;
        }
        if (memcmp(_ring[position].bytes, nonce, PACKET_NONCE_SIZE) == 0) {
            return true;
        }
    }
}

size_t AcceptedNonces::slot_of(uint32_t position) const {
    size_t slot = home_slot(_ring[position].bytes);
    while (_slots[slot] != position) {
        slot = (slot + 1) & _slot_mask;
    }
    return slot;
}

// Linear probing without tombstones: the entries after the freed slot that
// could not sit at their home slot move back into the gap, so that every
// look-up still ends at the first empty slot.
void AcceptedNonces::drop_oldest() {
    size_t gap = slot_of(static_cast<uint32_t>(_next));
    for (size_t slot = (gap + 1) & _slot_mask; _slots[slot] != EMPTY; slot = (slot + 1) & _slot_mask) {
        const size_t home = home_slot(_ring[_slots[slot]].bytes);
        // The entry may move into the gap unless its home lies cyclically
        // after the gap and at or before its own slot.
        const bool home_after_gap = ((home - gap - 1) & _slot_mask) < ((slot - gap) & _slot_mask);
        if (!home_after_gap) {
            _slots[gap] = _slots[slot];
            gap = slot;
        }
    }
    _slots[gap] = EMPTY;
    --_count;
}

bool AcceptedNonces::accept(const uint8_t* nonce) {
    if (contains(nonce)) {
        return false;
    }
    if (_count == _capacity) {
        drop_oldest();
    }
    memcpy(_ring[_next].bytes, nonce, PACKET_NONCE_SIZE);
    size_t slot = home_slot(nonce);
    while (_slots[slot] != EMPTY) {
        slot = (slot + 1) & _slot_mask;
    }
    _slots[slot] = static_cast<uint32_t>(_next);
    _next = (_next + 1) & (_capacity - 1);
    ++_count;
    return true;
}

}  // namespace orvanta::ornet
