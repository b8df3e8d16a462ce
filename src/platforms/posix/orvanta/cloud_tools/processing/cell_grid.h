#pragma once

// The cells of a grid that hold points, and only those: a hash table in
// memory of at most a given number of cells, which, when it is full, goes
// to a file as a run sorted in the grid's walking order and starts empty
// again; the walk merges the runs. Memory and file both grow with the cells
// that points fall into, never with the area they span, so a millimetre
// grid costs what a metre grid of as many occupied cells costs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvanta::cloud_tools {

// One cell's sums. Sums in double and counts in integers, so that the parts
// of a cell in different runs add up to what one pass gives (to the last
// bit of a float result).
struct GridCell {
    double sum_wz;            // z w, w = 1 / var_z
    double sum_w;             //
    double z_mean;            // Welford's running mean of the heights, m
    uint64_t sum_intensity;   //
    uint32_t count;           // points
    uint32_t sum_reflectivity;
    float z_m2;               // sum of squared differences from the mean, m2
    uint32_t filler;
};
static_assert(sizeof(GridCell) == 48);

// Adds cell b's points to cell a.
void merge_cells(GridCell& a, const GridCell& b);

class CellGrid {
public:
    // Cells per block side: the walk goes block by block (bx, then by),
    // and within a block column by column (cx, then cy).
    static constexpr int SIDE = 128;
    // One cell of a run in the file: the walking key and the cell.
    static constexpr size_t RUN_RECORD = 8 + sizeof(GridCell);

    // Works on `fd` (owned), whose name `path` is for messages; at most
    // `max_cells` cells in memory.
    CellGrid(int fd, std::string path, size_t max_cells);
    ~CellGrid();
    CellGrid(const CellGrid&) = delete;
    CellGrid& operator=(const CellGrid&) = delete;

    bool ok() const { return _fd >= 0; }

    // The cell at column j, row k, created empty; null when a run could not
    // be written (error() says why).
    GridCell* cell(int32_t j, int32_t k) {
        if (_last != nullptr && _last_j == j && _last_k == k) {
            return _last;
        }
        return find_or_add(j, k);
    }

    // Calls f(j, k, cell) for every cell in walking order, the parts of a
    // cell in several runs merged. False when the file failed or f did.
    bool walk(const std::function<bool(int32_t, int32_t, const GridCell&)>& f);

    // Bytes of the file: the runs written so far.
    uint64_t file_bytes() const { return _file_bytes; }
    size_t runs() const { return _runs.size(); }
    // The line of the last failure of the file, with the system's reason.
    const std::string& error() const { return _error; }

    void close();

private:
    struct Entry {
        int32_t j;
        int32_t k;
        GridCell cell;
    };
    struct Run {
        uint64_t offset;
        uint64_t count;
    };

    GridCell* find_or_add(int32_t j, int32_t k);
    // The index twice as large, rebuilt from the cells.
    void grow();
    // The cells in memory to the file as one sorted run; memory is emptied.
    bool spill();
    // The cells in memory in walking order.
    void sort_cells();
    void clear();
    bool write_all(const uint8_t* data, size_t len, uint64_t offset);
    void fail(const char* step, int error);

    int _fd;
    std::string _path;
    size_t _max_cells;
    // The cells in the order they came, and an open-addressing index of
    // them: per slot the cell's number + 1 (0: empty) and the high half of
    // its hash, so that a probe rarely reads a cell. The index's size is a
    // power of two, at least twice the cells.
    std::vector<Entry> _cells;
    std::vector<uint64_t> _index;
    GridCell* _last = nullptr;
    int32_t _last_j = 0;
    int32_t _last_k = 0;
    std::vector<Run> _runs;
    uint64_t _file_bytes = 0;
    std::string _error;
};

}  // namespace orvanta::cloud_tools
