#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "orvanta/cloud_tools/processing/cell_grid.h"
#include "orvanta/cloud_tools/processing/georef_reader.h"
#include "orvanta/containers/slice.h"

namespace orvanta::cloud_tools {

// Accumulates georeferenced points in a horizontal grid of square cells and
// emits one point per occupied cell: its height the mean of the cell's
// heights weighted by the inverse vertical variance. Only the cells that
// points fall into are kept (CellGrid): at most max_cells in memory, the
// rest in sorted runs in a temporary file (made with mkstemp, mode 0600,
// "georaster_raster_" and six characters), so that memory and file grow
// with the points and never with the area or the fineness of the grid. The
// file is removed at the end, on destruction and after a failure. A run
// holds a lock on its file, so that the files of runs that were killed can
// be told from those in use and removed (remove_stale_files).
class Rasterizer {
public:
    // One cell: its sums, also its layout in the temporary file.
    using GridCell = cloud_tools::GridCell;

    // Cells in memory before a run goes to the file: 8 Mi cells, about
    // 600 MiB with their index.
    static constexpr size_t MAX_CELLS = size_t{1} << 23;
    static constexpr size_t BATCH = 8192;
    using Sink = std::function<bool(ConstSlice<lidar::LidarPoint>)>;

    // The temporary file goes to $TMPDIR, else the system's temporary
    // directory; "Using raster tmp file: {}" names it.
    explicit Rasterizer(double cell_size, size_t max_cells = MAX_CELLS);
    // Removes the temporary files of runs that ended without removing
    // theirs (killed): files of the pattern in the temporary directory that
    // belong to this user and that no run holds. Each one is logged.
    static void remove_stale_files();
    ~Rasterizer();
    Rasterizer(const Rasterizer&) = delete;
    Rasterizer& operator=(const Rasterizer&) = delete;

    // False when the temporary file could not be had.
    bool ok() const { return _grid != nullptr && _grid->ok(); }
    const std::string& tmp_path() const { return _path; }

    // False after a failed read or write of the temporary file (logged).
    bool add_points(const ConstSlice<lidar::LidarPointCov>& points);
    // Hands the cell points to `sink` in batches of at most 8192, in block
    // key order, then removes the temporary file. False when the file or
    // the sink failed.
    bool rasterize_cloud(const Sink& sink, bool display);

    // Whether a point's cell lies within the 32-bit grid.
    bool holds(float x, float y) const;
    // Points whose cell lies outside the 32-bit grid.
    uint64_t dropped() const { return _dropped; }
    // Bytes the temporary file holds (sorted runs of cells).
    uint64_t file_bytes() const { return _grid != nullptr ? _grid->file_bytes() : 0; }
    // Points whose height variance gives no weight (zero or not a number).
    uint64_t without_weight() const { return _no_weight; }

private:
    void remove_file();

    double _cell_size;
    std::string _path;
    std::unique_ptr<CellGrid> _grid;
    SliceAlloc<lidar::LidarPoint, BATCH> _batch;
    uint64_t _dropped = 0;
    uint64_t _no_weight = 0;
};

}  // namespace orvanta::cloud_tools
