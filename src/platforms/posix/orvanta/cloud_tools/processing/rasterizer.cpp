/*
 * Bins points into square cells by rounding each coordinate to a multiple of the cell size, keeps
 * running sums per cell, and turns those sums into one averaged point per cell when the grid is
 * walked. The order of calls is construction, a check of ok(), add_points for each batch, then
 * rasterize_cloud once, because that ends by removing the file and closing the grid. The temporary
 * file's name and the grid form the shared state: an empty name means there is nothing to unlink,
 * and a null grid means that construction failed. A failed add_points also removes the file, so no
 * further points may follow it.
 */
#include "orvanta/cloud_tools/processing/rasterizer.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <spdlog/spdlog.h>

#include "orvanta/file/file.h"

namespace orvanta::cloud_tools {
namespace {

constexpr char kPrefix[] = "georaster_raster_";
// The terminating zero is not counted: 17 characters, so a matching name is 23 long.
constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;

// A name that mkstemp makes from the pattern: the prefix and six letters or
// digits.
bool is_raster_name(const char* name) {
    if (strncmp(name, kPrefix, kPrefixLength) != 0 || strlen(name) != kPrefixLength + 6) {
        return false;
    }
    for (const char* c = name + kPrefixLength; *c != '\0'; ++c) {
        // isalnum is undefined for negative values, which a plain char may hold.
        if (!isalnum(static_cast<unsigned char>(*c))) {
            return false;
        }
    }
    return true;
}

// The column or row of a coordinate; false when it lies outside the 32-bit
// grid (or is not a number), where lround has no defined result.
bool cell_index(float v, double cell_size, int64_t& out) {
    const double q = static_cast<double>(v) / cell_size;
    // Written as a negation so that NaN fails too. lround rounds halves away from zero, so these
    // open bounds admit just what rounds into int32_t: 2147483647.4 gives 2147483647, while
    // 2147483647.5 would give one too many.
    if (!(q > -2147483648.5 && q < 2147483647.5)) {
        return false;
    }
    out = std::lround(q);
    return true;
}

}  // namespace

Rasterizer::Rasterizer(double cell_size, size_t max_cells) : _cell_size(cell_size) {
    std::string pattern = std::string(filesystem::temporary_directory()) + "/" + kPrefix + "XXXXXX";
    // mkostemp writes the final name into the pattern. O_CLOEXEC keeps a program started by exec
    // from inheriting the descriptor, and with it the lock.
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        spdlog::error("Failed to create raster tmp file {}: {}", pattern, strerror(errno));
        return;
    }
    // Held until the file is closed: the file is in use.
    flock(fd, LOCK_EX | LOCK_NB);
    // Set after the file exists, so that remove_file never unlinks a name that was not created.
    _path = pattern;
    spdlog::debug("Using raster tmp file: {}", _path);
    _grid = std::make_unique<CellGrid>(fd, _path, max_cells);
}

// Tells stale files from live ones by trying their lock without waiting. flock locks belong to the
// open file, not the process, so files held by other rasterizers of this same process are spared
// as well.
void Rasterizer::remove_stale_files() {
    const std::string dir = std::string(filesystem::temporary_directory());
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(d)) {
        if (!is_raster_name(entry->d_name)) {
            continue;
        }
        const std::string path = dir + "/" + entry->d_name;
        // Opened relative to the directory being read. O_NOFOLLOW refuses a symbolic link, and
        // O_NONBLOCK keeps the open from waiting on a FIFO before its type can be checked.
        const int fd = openat(dirfd(d), entry->d_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat st {};
        // A regular file of this user that no run holds.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (unlinkat(dirfd(d), entry->d_name, 0) == 0) {
                spdlog::info("Removed stale raster tmp file {}", path);
            } else {
                spdlog::warn("Failed to remove stale raster tmp file {}: {}", path, strerror(errno));
            }
        }
        ::close(fd);
    }
    closedir(d);
}

Rasterizer::~Rasterizer() {
    remove_file();
    _grid.reset();
}

void Rasterizer::remove_file() {
    // Removed while still held, so that no other run takes it for stale.
    if (!_path.empty()) {
        if (::unlink(_path.c_str()) != 0) {
            spdlog::error("Failed to remove raster tmp file {}: {}", _path, strerror(errno));
        }
        // Cleared even if unlink failed, so the destructor does not try and log a second time.
        _path.clear();
    }
    if (_grid) {
        _grid->close();
    }
}

bool Rasterizer::holds(float x, float y) const {
    int64_t j = 0;
    int64_t k = 0;
    return cell_index(x, _cell_size, j) && cell_index(y, _cell_size, k);
}

bool Rasterizer::add_points(const ConstSlice<lidar::LidarPointCov>& points) {
    for (const lidar::LidarPointCov& p : points) {
        // A variance of 0 gives infinity and NaN stays NaN; both are skipped. An infinite variance
        // gives weight 0 and passes: it adds to the count but not to the mean height.
        const double w = 1.0 / static_cast<double>(p.var_z);
        if (!std::isfinite(w)) {
            // One line for the first; rasterize_cloud counts them all.
            if (_no_weight++ == 0) {
                spdlog::warn("NaN/INF covariance detected");
            }
            continue;
        }
        int64_t j = 0;
        int64_t k = 0;
        if (!cell_index(p.x, _cell_size, j) || !cell_index(p.y, _cell_size, k)) {
            _dropped++;
            continue;
        }
        GridCell* c = _grid->cell(static_cast<int32_t>(j), static_cast<int32_t>(k));
        if (c == nullptr) {
            spdlog::error("{}", _grid->error());
            remove_file();
            return false;
        }
        const double z = p.z;
        // Heights 10 and 13 with variances 1 and 2 weigh 1 and 0.5: 16.5 / 1.5 gives a height of
        // 11.
        c->sum_wz += z * w;
        c->sum_w += w;
        c->sum_intensity += p.intensity;
        c->sum_reflectivity += p.reflectivity;
        c->count += 1;
        // Welford: the two differences have the same sign, so the sum of
        // squares never shrinks.
        const double delta = z - c->z_mean;
        // Needs the count already raised. From zeroed sums, heights 10 and 14 give means 10 and 12
        // and a sum of squares of 4 * 2 = 8, hence a variance of 8 / 2 = 4, without weights.
        c->z_mean += delta / static_cast<double>(c->count);
        c->z_m2 = static_cast<float>(static_cast<double>(c->z_m2) + delta * (z - c->z_mean));
    }
    return true;
}

bool Rasterizer::rasterize_cloud(const Sink& sink, bool display) {
    _batch.len = 0;
    uint64_t taken = 0;
    double variance_sum = 0;
    // Tells a walk stopped by the sink from one stopped by a file error, which alone is logged
    // here.
    bool sink_ok = true;
    const bool walked = _grid->walk([&](int32_t j, int32_t k, const GridCell& c) {
        // Skips cells without positive weight, where the division for the height would have no
        // meaning.
        if (c.count == 0 || !(c.sum_w > 0)) {
            return true;
        }
        if (display) {
            const double variance = static_cast<double>(c.z_m2) / static_cast<double>(c.count);
            if (taken % 100 == 0) {
                spdlog::info("Cell Z axis variance: {} [m2]", variance);
            }
            variance_sum += variance;
        }
        ++taken;
        lidar::LidarPoint& q = _batch.data[_batch.len++];
        q.timestamp = 0;
        // Since indices were rounded, this is the cell's centre: 2.6 with cells of 0.5 gives index
        // 5 and comes out as 2.5.
        q.x = static_cast<float>(static_cast<double>(j) * _cell_size);
        q.y = static_cast<float>(static_cast<double>(k) * _cell_size);
        q.z = static_cast<float>(c.sum_wz / c.sum_w);
        q.intensity = static_cast<uint16_t>(c.sum_intensity / c.count);
        q.reflectivity = static_cast<uint8_t>(c.sum_reflectivity / c.count);
        q.return_number = 0;
        // The buffer is refilled after the call, so the sink must be done with the points when it
        // returns.
        if (_batch.len == _batch.capacity) {
            sink_ok = sink(_batch.as_const());
            _batch.len = 0;
            if (!sink_ok) {
                return false;
            }
        }
        return true;
    });
    if (!walked) {
        if (sink_ok) {
            spdlog::error("{}", _grid->error());
        }
        remove_file();
        return false;
    }
    if (display) {
        spdlog::info("Average Z axis variance among all cells: {} [m2]",
                     taken == 0 ? std::numeric_limits<double>::quiet_NaN() : variance_sum / static_cast<double>(taken));
    }
    // The last, partly filled batch; with no occupied cell the sink is never called.
    if (_batch.len > 0) {
        sink_ok = sink(_batch.as_const());
        _batch.len = 0;
    }
    if (_no_weight != 0) {
        spdlog::warn("Left out {} points with a NaN/INF covariance", _no_weight);
    }
    if (_dropped != 0) {
        spdlog::warn("Dropped {} points outside the raster's range", _dropped);
    }
    remove_file();
    return sink_ok;
}

}  // namespace orvanta::cloud_tools
