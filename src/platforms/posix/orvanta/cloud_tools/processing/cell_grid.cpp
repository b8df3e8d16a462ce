/*
 * Accumulates per-cell sums for a sparse grid and hands the cells out in one sorted pass. Lookups
 * hash column and row into an index of slots that point into a flat array of cells; a full array
 * is sorted by walk_key, appended to the file as one run and emptied. The same cell may therefore
 * lie in several runs, each with part of its points. The walk serves straight from memory if no
 * run was written; otherwise it spills the remainder too, then merges the runs through a heap and
 * joins equal keys with merge_cells. Filling comes first, walking after.
 */
#include "orvanta/cloud_tools/processing/cell_grid.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <queue>

#include <fmt/format.h>

namespace orvanta::cloud_tools {
namespace {

// The index starts with at most this many slots and doubles in grow(), so a small grid does not
// pay for a large cell limit.
constexpr size_t kFirstSlots = 4096;
// Bytes of a run written or read at once, and of all the runs' read
// buffers together while they are merged.
constexpr size_t kPiece = 1 << 20;
constexpr size_t kMergeBuffers = 32 << 20;
constexpr int64_t kBlockBias = int64_t{1} << 24;  // a 32-bit column's block number fits 25 bits from it

// The walking order as one number: block column, block row, then the cell's
// column and row in the block.
uint64_t walk_key(int32_t j, int32_t k) {
    // Division truncates towards zero, so negatives are shifted first to get the floor: j = -1
    // gives (-1 - 127) / 128 = -1 with cx = 127, and j = -128 gives -255 / 128 = -1 with cx = 0.
    const int64_t bx = (static_cast<int64_t>(j) - (j < 0 ? CellGrid::SIDE - 1 : 0)) / CellGrid::SIDE;
    const int64_t by = (static_cast<int64_t>(k) - (k < 0 ? CellGrid::SIDE - 1 : 0)) / CellGrid::SIDE;
    const auto cx = static_cast<uint64_t>(j - bx * CellGrid::SIDE);
    const auto cy = static_cast<uint64_t>(k - by * CellGrid::SIDE);
    // The bias makes block numbers non-negative, so comparing keys as unsigned keeps their signed
    // order: block -1 becomes 16777215, just below block 0 at 16777216. The fields take 25, 25, 7
    // and 7 bits and fill the 64 exactly, so different cells never share a key.
    return static_cast<uint64_t>(bx + kBlockBias) << 39 | static_cast<uint64_t>(by + kBlockBias) << 14 | cx << 7 | cy;
}

// Exact inverse of walk_key; the shifts and masks must change together with it and with SIDE.
void of_walk_key(uint64_t key, int32_t& j, int32_t& k) {
    const int64_t bx = static_cast<int64_t>(key >> 39) - kBlockBias;
    const int64_t by = static_cast<int64_t>((key >> 14) & ((uint64_t{1} << 25) - 1)) - kBlockBias;
    j = static_cast<int32_t>(bx * CellGrid::SIDE + static_cast<int64_t>((key >> 7) & 127));
    k = static_cast<int32_t>(by * CellGrid::SIDE + static_cast<int64_t>(key & 127));
}

uint64_t hash_of(int32_t j, int32_t k) {
    // k goes through uint32_t first, as sign extension of a negative k would overwrite j's half.
    const uint64_t packed = static_cast<uint64_t>(static_cast<uint32_t>(j)) << 32 | static_cast<uint32_t>(k);
    const uint64_t h = packed * 0x9E3779B97F4A7C15ull;
    // The low 32 bits of the product depend on k alone, and the slot is taken from the low bits.
    // Folding the upper bits down brings j in, without which all the columns of a row would start
    // probing at the same slot.
    return h ^ (h >> 29);
}

size_t power_of_two_at_least(size_t n) {
    size_t p = 1;
    while (p < n) {
        p <<= 1;
    }
    return p;
}

}  // namespace

void merge_cells(GridCell& a, const GridCell& b) {
    // Also keeps two empty cells from dividing zero by zero below.
    if (b.count == 0) {
        return;
    }
    // The old count and mean are taken before either is updated. One point at 10 joined with three
    // at 14: delta = 4, mean = 10 + 4 * 3 / 4 = 13, and z_m2 grows by 16 * 1 * 3 / 4 = 12.
    const double na = a.count;
    const double nb = b.count;
    const double delta = b.z_mean - a.z_mean;
    a.sum_wz += b.sum_wz;
    a.sum_w += b.sum_w;
    a.sum_intensity += b.sum_intensity;
    a.sum_reflectivity += b.sum_reflectivity;
    a.count += b.count;
    // Chan's combination of two Welford parts.
    a.z_mean += delta * nb / (na + nb);
    a.z_m2 = static_cast<float>(static_cast<double>(a.z_m2) + static_cast<double>(b.z_m2) +
                                delta * delta * na * nb / (na + nb));
}

// The limit is raised to at least 1: with 0, find_or_add would spill an empty table and retry
// without end.
CellGrid::CellGrid(int fd, std::string path, size_t max_cells)
    : _fd(fd), _path(std::move(path)), _max_cells(std::max<size_t>(max_cells, 1)) {
    _index.resize(std::min(kFirstSlots, power_of_two_at_least(2 * _max_cells)));
    // Address space only: pages are had as cells fill them, and the cells
    // never move, nor does a pointer to one.
    _cells.reserve(_max_cells);
}

CellGrid::~CellGrid() { close(); }

void CellGrid::close() {
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
}

void CellGrid::fail(const char* step, int error) {
    _error = fmt::format("Failed to {} raster tmp file {}: {}", step, _path, strerror(error));
}

// Linear probing, ended by the first empty slot; one exists because at most half the slots are
// used. The outer loop probes afresh after a spill or a growth, since the slot found before means
// nothing in the changed index. A returned pointer holds only until the cells are next spilled or
// sorted.
GridCell* CellGrid::find_or_add(int32_t j, int32_t k) {
    const uint64_t h = hash_of(j, k);
    const uint64_t tag = h >> 32 << 32;
    for (;;) {
        const size_t mask = _index.size() - 1;
        for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
            const uint64_t slot = _index[i];
            if (slot != 0) {
                if ((slot & ~uint64_t{0xFFFFFFFF}) == tag) {
                    Entry& e = _cells[(slot & 0xFFFFFFFF) - 1];
                    if (e.j == j && e.k == k) {
                        _last = &e.cell;
                        _last_j = j;
                        _last_k = k;
                        return _last;
                    }
                }
                continue;
            }
            // A new cell: room first, which moves or empties the cells.
            if (_cells.size() + 1 > _max_cells) {
                if (!spill()) {
                    return nullptr;
                }
                break;
            }
            // With 4096 slots the 2048th cell still fits, and the 2049th doubles the index.
            if (2 * (_cells.size() + 1) > _index.size()) {
                grow();
                break;
            }
            _cells.push_back(Entry{j, k, GridCell{}});
            // The size after the push is the new cell's number + 1, which keeps 0 free to mean an
            // empty slot.
            _index[i] = tag | _cells.size();
            _last = &_cells.back().cell;
            _last_j = j;
            _last_k = k;
            return _last;
        }
    }
}

// Only slots are rebuilt and the cells stay put, so _last remains valid. The cells are known to be
// distinct, so no comparison is needed while reinserting.
void CellGrid::grow() {
    _index.assign(_index.size() * 2, 0);
    const size_t mask = _index.size() - 1;
    for (size_t n = 0; n < _cells.size(); ++n) {
        const uint64_t h = hash_of(_cells[n].j, _cells[n].k);
        size_t i = static_cast<size_t>(h) & mask;
        while (_index[i] != 0) {
            i = (i + 1) & mask;
        }
        _index[i] = (h >> 32 << 32) | (n + 1);
    }
}

void CellGrid::clear() {
    _cells.clear();
    std::fill(_index.begin(), _index.end(), 0);
    _last = nullptr;
}

// Sorting moves entries under the index and under _last, so lookups must wait until clear() has
// reset the index.
void CellGrid::sort_cells() {
    _last = nullptr;
    std::sort(_cells.begin(), _cells.end(),
              [](const Entry& a, const Entry& b) { return walk_key(a.j, a.k) < walk_key(b.j, b.k); });
}

// pwrite may take fewer bytes than asked, so the rest is retried from where it stopped; a write of
// nothing is reported as EIO.
bool CellGrid::write_all(const uint8_t* data, size_t len, uint64_t offset) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::pwrite(_fd, data + done, len - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail("write", n < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool CellGrid::spill() {
    sort_cells();
    const size_t n = _cells.size();
    const uint64_t bytes = n * RUN_RECORD;
    // Said before a byte of the run is written: what it needs where.
    struct statvfs fs {};
    // Only an early check: if the free space cannot be had, the run is written anyway and
    // write_all reports any failure.
    if (fstatvfs(_fd, &fs) == 0) {
        const uint64_t free_bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
        if (bytes > free_bytes) {
            _error = fmt::format("Failed to write raster tmp file {}: {}: the grid's {} cells held in memory need {} "
                                 "bytes there, {} are free",
                                 _path, strerror(ENOSPC), n, bytes, free_bytes);
            return false;
        }
    }
    // A whole number of records, at most 18724 of 56 bytes, so that the buffer fills exactly and
    // the equality test below triggers the write.
    std::vector<uint8_t> piece(std::min<uint64_t>(kPiece / RUN_RECORD, std::max<uint64_t>(n, 1)) * RUN_RECORD);
    const uint64_t offset = _file_bytes;
    uint64_t at = offset;
    size_t filled = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t key = walk_key(_cells[i].j, _cells[i].k);
        memcpy(piece.data() + filled, &key, 8);
        memcpy(piece.data() + filled + 8, &_cells[i].cell, sizeof(GridCell));
        filled += RUN_RECORD;
        if (filled == piece.size() || i + 1 == n) {
            if (!write_all(piece.data(), filled, at)) {
                return false;
            }
            at += filled;
            filled = 0;
        }
    }
    // The run is recorded and the file's end advanced only once all its bytes are written, so a
    // failed run is never merged.
    _runs.push_back(Run{offset, n});
    _file_bytes = at;
    clear();
    return true;
}

bool CellGrid::walk(const std::function<bool(int32_t, int32_t, const GridCell&)>& f) {
    if (_runs.empty()) {
        sort_cells();
        bool ok = true;
        for (size_t i = 0; i < _cells.size() && ok; ++i) {
            ok = f(_cells[i].j, _cells[i].k, _cells[i].cell);
        }
        clear();
        return ok;
    }
    if (!_cells.empty() && !spill()) {
        return false;
    }
    // Assigning new vectors gives the memory back before the read buffers are allocated, which
    // clear() would not. No index is left, so cells cannot be added after this point; the runs
    // stay listed.
    _cells = std::vector<Entry>();
    _index = std::vector<uint64_t>();

    // Every run sorted: their heads merged, the smallest key first.
    struct Reader {
        uint64_t next;  // file offset of the next record not in the buffer
        uint64_t left;  // records not in the buffer
        std::vector<uint8_t> buffer;
        size_t at = 0;
        size_t held = 0;
    };
    // The budget holds 599186 records: 100 runs get 5991 each, while up to 32 runs get the full
    // piece of 18724. At least one record each is needed for the merge to advance.
    const size_t per_run = std::clamp<size_t>(kMergeBuffers / RUN_RECORD / _runs.size(), 1, kPiece / RUN_RECORD);
    std::vector<Reader> readers;
    readers.reserve(_runs.size());
    for (const Run& r : _runs) {
        readers.push_back(Reader{r.offset, r.count, std::vector<uint8_t>(std::min<uint64_t>(per_run, r.count) * RUN_RECORD)});
    }
    // Refills an empty reader's buffer; false when the file failed.
    const auto refill = [&](Reader& r) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(r.left, r.buffer.size() / RUN_RECORD));
        size_t done = 0;
        while (done < n * RUN_RECORD) {
            const ssize_t got = ::pread(_fd, r.buffer.data() + done, n * RUN_RECORD - done,
                                        static_cast<off_t>(r.next + done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                // A read of nothing is a file cut under the grid.
                fail("read", got < 0 ? errno : EIO);
                return false;
            }
            done += static_cast<size_t>(got);
        }
        r.next += n * RUN_RECORD;
        r.left -= n;
        r.at = 0;
        r.held = n;
        return true;
    };
    const auto key_of = [](const Reader& r) {
        uint64_t key;
        memcpy(&key, r.buffer.data() + r.at * RUN_RECORD, 8);
        return key;
    };
    using Head = std::pair<uint64_t, size_t>;  // key, reader
    // std::greater puts the smallest key on top; equal keys come out by reader number, so a cell's
    // parts are joined in the order their runs were written.
    std::priority_queue<Head, std::vector<Head>, std::greater<>> heads;
    for (size_t i = 0; i < readers.size(); ++i) {
        if (readers[i].left > 0) {
            if (!refill(readers[i])) {
                return false;
            }
            heads.emplace(key_of(readers[i]), i);
        }
    }
    while (!heads.empty()) {
        const uint64_t key = heads.top().first;
        GridCell cell{};
        while (!heads.empty() && heads.top().first == key) {
            Reader& r = readers[heads.top().second];
            // The number is saved before pop() removes the head that holds it.
            const size_t index = heads.top().second;
            heads.pop();
            GridCell part;
            memcpy(&part, r.buffer.data() + r.at * RUN_RECORD + 8, sizeof(GridCell));
            // The first part is copied whole, since merging it into an empty cell could round its
            // mean.
            if (cell.count == 0) {
                cell = part;
            } else {
                merge_cells(cell, part);
            }
            // The part was copied out above because refill overwrites the buffer. A run with
            // nothing left is not put back on the heap, which is how the merge ends.
            if (++r.at == r.held) {
                if (r.left == 0) {
                    continue;
                }
                if (!refill(r)) {
                    return false;
                }
            }
            heads.emplace(key_of(r), index);
        }
        int32_t j = 0;
        int32_t k = 0;
        of_walk_key(key, j, k);
        // All parts are in by now, as every remaining head has a larger key. When f stops the
        // walk, error() is left as it was.
        if (!f(j, k, cell)) {
            return false;
        }
    }
    return true;
}

}  // namespace orvanta::cloud_tools
