#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace orvanta {

// Read-only view: a pointer and a length. It never owns its elements.
template <typename T>
struct ConstSlice {
    const T* data = nullptr;
    size_t len = 0;

    const T& operator[](size_t i) const { return data[i]; }
    const T* begin() const { return data; }
    const T* end() const { return data + len; }
    bool empty() const { return len == 0; }
};

// Writable view: writers append at data + len up to capacity and refuse what
// would pass it.
template <typename T>
struct Slice {
    T* data = nullptr;
    size_t len = 0;
    size_t capacity = 0;

    T& operator[](size_t i) { return data[i]; }
    const T& operator[](size_t i) const { return data[i]; }
    T* begin() { return data; }
    T* end() { return data + len; }
    const T* begin() const { return data; }
    const T* end() const { return data + len; }
    bool empty() const { return len == 0; }
    size_t room() const { return capacity - len; }
    void clear() { len = 0; }

    // Appends n elements; refused (nothing written) unless len + n <= capacity.
    bool append(const T* src, size_t n) {
        if (n > capacity - len) {
            return false;
        }
        if constexpr (std::is_trivially_copyable_v<T>) {
            if (n != 0) {
                memcpy(data + len, src, n * sizeof(T));
            }
        } else {
            for (size_t i = 0; i < n; ++i) {
                data[len + i] = src[i];
            }
        }
        len += n;
        return true;
    }
    bool append(const ConstSlice<T>& src) { return append(src.data, src.len); }
    bool push_back(const T& value) { return append(&value, 1); }

    ConstSlice<T> as_const() const { return ConstSlice<T>{data, len}; }
    operator ConstSlice<T>() const { return as_const(); }
};

// A Slice over its own storage of N elements. Copies carry the elements and
// point at their own storage.
template <typename T, size_t N>
struct SliceAlloc : Slice<T> {
    T storage[N];

    SliceAlloc() : Slice<T>{storage, 0, N}, storage{} {}
    SliceAlloc(const SliceAlloc& other) : Slice<T>{storage, 0, N}, storage{} { this->append(other.data, other.len); }
    SliceAlloc& operator=(const SliceAlloc& other) {
        if (this != &other) {
            this->len = 0;
            this->append(other.data, other.len);
        }
        return *this;
    }
};

}  // namespace orvanta
