#pragma once

#include <cstddef>

namespace orvanta {

// Fixed-capacity ring. A push onto a full ring replaces the oldest element;
// writers check room() first when that must not happen.
template <typename T>
class RingBuffer {
public:
    RingBuffer(T* storage, size_t cap) : _data(storage), _capacity(cap), _size(0), _head(0) {}
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    size_t capacity() const { return _capacity; }
    size_t size() const { return _size; }
    size_t room() const { return _capacity - _size; }
    bool empty() const { return _size == 0; }

    void push(const T& item) {
        _data[_head] = item;
        _head = (_head + 1) % _capacity;
        if (_size < _capacity) {
            ++_size;
        }
    }

    // The oldest element; only valid when not empty.
    T& front() { return _data[(_head + _capacity - _size) % _capacity]; }
    const T& front() const { return _data[(_head + _capacity - _size) % _capacity]; }

    // Takes the oldest element; refused on an empty ring.
    bool pop(T& out) {
        if (_size == 0) {
            return false;
        }
        out = front();
        --_size;
        return true;
    }

    // Drops the oldest element; refused on an empty ring.
    bool pop() {
        if (_size == 0) {
            return false;
        }
        --_size;
        return true;
    }

    void clear() { _size = 0; }

protected:
    ~RingBuffer() = default;

private:
    T* _data;
    size_t _capacity;
    size_t _size;
    size_t _head;
};

template <typename T, size_t N>
class RingBufferAlloc : public RingBuffer<T> {
public:
    RingBufferAlloc() : RingBuffer<T>(_storage, N), _storage{} {}

private:
    T _storage[N];
};

}  // namespace orvanta
