#pragma once

#include <cstddef>

namespace orvanta {

// Fixed-capacity list: an addition beyond the capacity is dropped and sets
// `overflow`, which only reset() clears.
template <typename T>
class ArrayList {
public:
    ArrayList(T* storage, size_t cap) : capacity(cap), size(0), items(storage), overflow(false) {}
    ArrayList(const ArrayList&) = delete;
    ArrayList& operator=(const ArrayList&) = delete;

    // Removes the item at `index`, keeping the order of the rest; an index at
    // or past the end changes nothing.
    virtual void remove(size_t index) {
        if (index >= size) {
            return;
        }
        for (size_t i = index + 1; i < size; ++i) {
            items[i - 1] = items[i];
        }
        --size;
    }

    bool push_back(const T& item) {
        if (size == capacity) {
            overflow = true;
            return false;
        }
        items[size++] = item;
        return true;
    }

    void reset() {
        size = 0;
        overflow = false;
    }

    bool full() const { return size == capacity; }
    bool empty() const { return size == 0; }
    T& operator[](size_t i) { return items[i]; }
    const T& operator[](size_t i) const { return items[i]; }
    T* begin() { return items; }
    T* end() { return items + size; }
    const T* begin() const { return items; }
    const T* end() const { return items + size; }

    size_t capacity;
    size_t size;
    T* items;
    bool overflow;

protected:
    ~ArrayList() = default;
};

template <typename T, size_t N>
class ArrayListAlloc : public ArrayList<T> {
public:
    ArrayListAlloc() : ArrayList<T>(_storage, N), _storage{} {}

private:
    T _storage[N];
};

}  // namespace orvanta
