#pragma once

// A sparse 2-D map of square blocks of cells, kept in a temporary file and
// cached in a fixed pool of blocks in memory; the least recently used block
// goes back to the file when the pool is full.

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::cloud_tools {

// Fixed slots of `cells` elements each, allocated once and zeroed: anonymous
// pages that the kernel hands over zeroed when a slot is first used, so a
// pool of 1 GiB costs nothing until it fills. A busy bit per slot.
template <typename T>
class Allocator {
public:
    Allocator(size_t cells, size_t slots) : _cells(cells), _slots(slots), _bytes(cells * slots * sizeof(T)), _busy(slots, false) {
        void* pool = ::mmap(nullptr, _bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        _pool = pool == MAP_FAILED ? nullptr : static_cast<T*>(pool);
    }
    ~Allocator() {
        if (_pool != nullptr) {
            ::munmap(_pool, _bytes);
        }
    }
    Allocator(const Allocator&) = delete;
    Allocator& operator=(const Allocator&) = delete;

    bool ok() const { return _pool != nullptr; }
    // The first free slot in slot order, or null.
    T* alloc() {
        for (size_t i = 0; i < _slots; ++i) {
            if (!_busy[i]) {
                _busy[i] = true;
                return _pool + i * _cells;
            }
        }
        return nullptr;
    }
    void free(T* cells) { _busy[static_cast<size_t>(cells - _pool) / _cells] = false; }

private:
    size_t _cells;
    size_t _slots;
    size_t _bytes;
    T* _pool = nullptr;
    std::vector<bool> _busy;
};

// Blocks are keyed by (bx, by) and walked in key order. A block's cells live
// at a fixed offset of the file, given when it is created; a new block
// reaches the file only when it is evicted. T must be trivially copyable.
template <typename T>
class FileMap2D {
public:
    static constexpr size_t SIDE = 128;
    static constexpr size_t CELLS = SIDE * SIDE;
    static constexpr size_t BLOCK_BYTES = CELLS * sizeof(T);

    using Key = std::pair<int, int>;
    struct Block {
        uint64_t offset = 0;
        T* cells = nullptr;  // null while only in the file
        uint64_t last_use = 0;
    };

    // Works on `fd` (owned), at most `max_blocks` blocks in memory.
    FileMap2D(int fd, size_t max_blocks) : _fd(fd), _max_blocks(max_blocks), _pool(CELLS, max_blocks) {}
    ~FileMap2D() { close(); }
    FileMap2D(const FileMap2D&) = delete;
    FileMap2D& operator=(const FileMap2D&) = delete;

    bool ok() const { return _fd >= 0 && _pool.ok() && _max_blocks > 0; }

    // The cells of block (bx, by), created zeroed or read back from the
    // file; null when the file failed (`error()` says which way).
    T* block(int bx, int by) {
        auto it = _blocks.find(Key{bx, by});
        if (it == _blocks.end()) {
            if (!make_room()) {
                return nullptr;
            }
            it = _blocks.emplace(Key{bx, by}, Block{_next_offset, nullptr, 0}).first;
            _next_offset += BLOCK_BYTES;
            it->second.cells = _pool.alloc();
            // The slot may hold an evicted block's cells.
            memset(static_cast<void*>(it->second.cells), 0, BLOCK_BYTES);
        } else if (it->second.cells == nullptr && !load(it->second)) {
            return nullptr;
        }
        use(it->second);
        return it->second.cells;
    }

    // Calls f(bx, by, cells) for every block in key order, reading back the
    // ones that are only in the file. False when the file failed or f did.
    template <typename F>
    bool for_each_block(F&& f) {
        for (auto& [key, b] : _blocks) {
            if (b.cells == nullptr && !load(b)) {
                return false;
            }
            use(b);
            if (!f(key.first, key.second, static_cast<const T*>(b.cells))) {
                return false;
            }
        }
        return true;
    }

    size_t blocks() const { return _blocks.size(); }
    // "read" or "write" after a failure of the file.
    const char* error() const { return _error; }
    // The system's reason of the failed read or write (an errno value).
    int error_number() const { return _errno; }

    void close() {
        if (_fd >= 0) {
            ::close(_fd);
            _fd = -1;
        }
    }

private:
    // Called for every point: the newest block stays where it is, and a
    // block that moves to the front takes its own node of the set along, so
    // only a block's first use allocates.
    void use(Block& b) {
        if (b.last_use != 0 && b.last_use == _use_counter) {
            return;
        }
        const uint64_t now = ++_use_counter;
        if (b.last_use == 0) {
            _lru.insert({now, &b});
        } else {
            auto node = _lru.extract({b.last_use, &b});
            node.value().first = now;
            _lru.insert(std::move(node));
        }
        b.last_use = now;
    }

    // Evicts the least recently used block when the pool is full. Every use
    // takes a new counter value, so the least recently used block is unique.
    bool make_room() {
        if (_lru.size() < _max_blocks) {
            return true;
        }
        Block& victim = *_lru.begin()->second;
        if (!transfer(true, victim)) {
            return false;
        }
        _lru.erase(_lru.begin());
        _pool.free(victim.cells);
        victim.cells = nullptr;
        victim.last_use = 0;
        return true;
    }

    bool load(Block& b) {
        if (!make_room()) {
            return false;
        }
        b.cells = _pool.alloc();
        if (!transfer(false, b)) {
            _pool.free(b.cells);
            b.cells = nullptr;
            return false;
        }
        return true;
    }

    // The whole block to or from its place in the file; a short transfer is
    // a failure.
    bool transfer(bool write, Block& b) {
        size_t done = 0;
        auto* bytes = reinterpret_cast<uint8_t*>(b.cells);
        while (done < BLOCK_BYTES) {
            const off_t at = static_cast<off_t>(b.offset + done);
            const ssize_t n = write ? ::pwrite(_fd, bytes + done, BLOCK_BYTES - done, at)
                                    : ::pread(_fd, bytes + done, BLOCK_BYTES - done, at);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                _error = write ? "write" : "read";
                // A transfer of nothing is a file cut under the map.
                _errno = n < 0 ? errno : EIO;
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    int _fd;
    uint64_t _next_offset = 0;
    size_t _max_blocks;
    std::map<Key, Block> _blocks;
    Allocator<T> _pool;
    uint64_t _use_counter = 0;
    std::set<std::pair<uint64_t, Block*>> _lru;
    const char* _error = "";
    int _errno = 0;
};

}  // namespace orvanta::cloud_tools
