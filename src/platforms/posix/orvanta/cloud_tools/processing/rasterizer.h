#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "orvanta/cloud_tools/processing/file_map_2d.h"
#include "orvanta/cloud_tools/processing/georef_reader.h"
#include "orvanta/containers/slice.h"

namespace orvanta::cloud_tools {

// Accumulates georeferenced points in a horizontal grid of square cells and
// emits one point per occupied cell: its height the mean of the cell's
// heights weighted by the inverse vertical variance. The grid lives in a
// temporary file (made with mkstemp, mode 0600, "georaster_raster_" and six
// characters) behind a fixed pool of blocks in memory; the file is removed
// at the end, on destruction and after a failure. A run holds a lock on its
// file, so that the files of runs that were killed can be told from those
// in use and removed (remove_stale_files).
class Rasterizer {
public:
    // One cell, also its layout in the temporary file. A zeroed cell is
    // empty; a cell with a count holds points.
    //
    // The heights' variance comes from Welford's running mean and sum of
    // squared differences from it, updated in double precision: a sum of
    // squares less the squared mean cancels to noise, or below zero, on
    // flat ground far from the origin. The mean, where the cancellation
    // would happen, is kept as a double; the sum of squared differences
    // only ever grows by non-negative terms, so a float holds it to its
    // relative precision.
    struct GridCell {
        float sum_wz;
        float sum_w;
        float sum_intensity;
        float sum_reflectivity;
        uint32_t count;
        float z_m2;     // sum of the squared differences from the mean, m2
        double z_mean;  // mean height, m
    };
    static_assert(sizeof(GridCell) == 32);

    static constexpr size_t MAX_BLOCKS = 2048;
    static constexpr size_t BATCH = 8192;
    using Sink = std::function<bool(ConstSlice<lidar::LidarPoint>)>;

    // The temporary file goes to $TMPDIR, else the system's temporary
    // directory; "Using raster tmp file: {}" names it.
    explicit Rasterizer(double cell_size, size_t max_blocks = MAX_BLOCKS);
    // Removes the temporary files of runs that ended without removing
    // theirs (killed): files of the pattern in the temporary directory that
    // belong to this user and that no run holds. Each one is logged.
    static void remove_stale_files();
    ~Rasterizer();
    Rasterizer(const Rasterizer&) = delete;
    Rasterizer& operator=(const Rasterizer&) = delete;

    // False when the temporary file or the pool could not be had.
    bool ok() const { return _grid != nullptr && _grid->ok(); }
    const std::string& tmp_path() const { return _path; }

    // False after a failed read or write of the temporary file (logged).
    bool add_points(const ConstSlice<lidar::LidarPointCov>& points);
    // Hands the cell points to `sink` in batches of at most 8192, in block
    // key order, then removes the temporary file. False when the file or
    // the sink failed.
    bool rasterize_cloud(const Sink& sink, bool display);

    // Points whose cell lies outside the 32-bit grid.
    uint64_t dropped() const { return _dropped; }
    // Points whose height variance gives no weight (zero or not a number).
    uint64_t without_weight() const { return _no_weight; }

private:
    void remove_file();

    double _cell_size;
    std::string _path;
    std::unique_ptr<FileMap2D<GridCell>> _grid;
    SliceAlloc<lidar::LidarPoint, BATCH> _batch;
    uint64_t _dropped = 0;
    uint64_t _no_weight = 0;
};

}  // namespace orvanta::cloud_tools
