#pragma once

#include <cstdint>
#include <memory>

namespace orvanta::camera_manager {

// Sets the bitrate of one encoder element; one concrete object per kind of
// encoder element, each knowing its element's property and unit.
class VideoEncoderObject {
public:
    virtual ~VideoEncoderObject() = default;
    virtual void set_bitrate(uint32_t bitrate) = 0;
};

// What the gate's replies tell the rate control: an acknowledged fragment's
// roundtrip, and a request to send a fragment again.
class RateFeedbackI {
public:
    virtual ~RateFeedbackI() = default;
    // roundtrip_us of a never-retransmitted fragment of a frame of
    // `fragments` fragments.
    virtual void acknowledged(double roundtrip_us, double fragments) = 0;
    // A retransmission request for a frame of `fragments` fragments that
    // still has an unacknowledged one.
    virtual void retransmission_cut(double fragments) = 0;
};

// Follows the gate's roundtrips with the encoder's target bitrate: quick
// acknowledgements raise it, a widening roundtrip spread and requests for
// lost fragments lower it, always within [bitrate_min, bitrate_max].
class BitrateController final : public RateFeedbackI {
public:
    struct Config {
        double roundtrip_min_i = 0.0;
        double roundtrip_max_i = 0.0;
        double k_inc = 0.0;
        double k_dec = 0.0;
        double k_missing = 0.0;
        uint32_t bitrate_min = 500000;
        uint32_t bitrate_max = 5000000;
    };

    // Applies bitrate_min to the encoder. Limits the wrong way round are a
    // configuration fault: logged at critical level, exit status 1.
    BitrateController(std::shared_ptr<VideoEncoderObject> encoder, const Config& config);

    void acknowledged(double roundtrip_us, double fragments) override;
    void retransmission_cut(double fragments) override;

    double bitrate() const { return _bitrate; }
    double roundtrip_min() const { return _roundtrip_min; }
    double roundtrip_max() const { return _roundtrip_max; }
    const Config& config() const { return _config; }

private:
    void clamp_and_apply(double candidate);

    std::shared_ptr<VideoEncoderObject> _encoder;
    double _bitrate;
    double _roundtrip_min = 1000000.0;
    double _roundtrip_max = 0.0;
    Config _config;
};

}  // namespace orvanta::camera_manager
