/*
 * Turns acknowledgement roundtrips and retransmission requests into a target bitrate for one
 * encoder. Both kinds of feedback scale the current bitrate by a factor and pass the product
 * through one clamp, which stores it and hands it to the encoder. The constructor starts at the
 * lower limit, so the bitrate climbs only through acknowledgements.
 */
#include "orvanta/camera_manager/bitrate_controller/bitrate_controller.h"

#include <algorithm>
#include <cstdlib>

#include <spdlog/spdlog.h>

namespace orvanta::camera_manager {

namespace {

// The smallest roundtrip the minimum may take: a 0 us roundtrip would make
// the spread M / m infinite or undefined and the bitrate NaN.
constexpr double MIN_ROUNDTRIP_US = 1.0;

}  // namespace

BitrateController::BitrateController(std::shared_ptr<VideoEncoderObject> encoder, const Config& config)
    : _encoder(std::move(encoder)), _bitrate(config.bitrate_min), _config(config) {
    if (_config.bitrate_max < _config.bitrate_min) {
        spdlog::critical("Min bitrate is larger than max bitrate!");
        exit(1);
    }
    _encoder->set_bitrate(_config.bitrate_min);
}

void BitrateController::acknowledged(double t, double n) {
    double& m = _roundtrip_min;
    double& M = _roundtrip_max;
    // Falls at once but rises gradually, by at most 2 * m * roundtrip_min_i / n for one late
    // reply.
    if (t - m > 0) {
        m = m + _config.roundtrip_min_i * std::min(2 * m, t - m) / n;
    } else {
        m = t;
    }
    m = std::max(m, MIN_ROUNDTRIP_US);
    if (t - M > 0) {
        M = t;
    } else {
        M = M + (t - M) * _config.roundtrip_max_i / n;
    }
    // Dividing by n shares a frame's effect among its fragments; with n = 1, k_inc 0.1 and k_dec
    // 0.2, a spread of 2 gives 0.9.
    const double c = 1 + (_config.k_inc - (M / m - 1) * _config.k_dec) / n;
    clamp_and_apply(c * _bitrate);
    spdlog::trace("bitrate={:.1f}kbit/s roundtrip_last/min/max={:.1f}/{:.1f}/{:.1f}ms change_rate={:.4f} frags_num={}",
                  _bitrate * 0.001, t * 0.001, m * 0.001, M * 0.001, c, n);
}

void BitrateController::retransmission_cut(double n) { clamp_and_apply((1 - _config.k_missing / n) * _bitrate); }

void BitrateController::clamp_and_apply(double b) {
    if (b > _config.bitrate_max) {
        _bitrate = _config.bitrate_max;
    } else if (!(b >= _config.bitrate_min)) {  // also a NaN
        _bitrate = _config.bitrate_min;
    } else {
        _bitrate = b;
    }
    // Cast only after the clamp: converting a negative or NaN double to uint32_t is undefined.
    _encoder->set_bitrate(static_cast<uint32_t>(_bitrate));
}

}  // namespace orvanta::camera_manager
