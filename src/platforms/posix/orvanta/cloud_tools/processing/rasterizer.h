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
// temporary file (made with mkstemp, mode 0600) behind a fixed pool of
// blocks in memory; the file is removed at the end, on destruction and
// after a failure.
class Rasterizer {
public:
    // One cell, also its layout in the temporary file.
    struct GridCell {
        float sum_wz;
        float sum_w;
        float sum_intensity;
        float sum_reflectivity;
        uint32_t count;
        float sum_z;
        float sum_z2;
        uint8_t set;
        uint8_t filler[3];
    };
    static_assert(sizeof(GridCell) == 32);

    static constexpr size_t MAX_BLOCKS = 2048;
    static constexpr size_t BATCH = 8192;
    using Sink = std::function<bool(ConstSlice<lidar::LidarPoint>)>;

    // The temporary file goes to $TMPDIR, else the system's temporary
    // directory; "Using raster tmp file: {}" names it.
    explicit Rasterizer(double cell_size, size_t max_blocks = MAX_BLOCKS);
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

private:
    void remove_file();

    double _cell_size;
    std::string _path;
    std::unique_ptr<FileMap2D<GridCell>> _grid;
    SliceAlloc<lidar::LidarPoint, BATCH> _batch;
    uint64_t _dropped = 0;
};

}  // namespace orvanta::cloud_tools
