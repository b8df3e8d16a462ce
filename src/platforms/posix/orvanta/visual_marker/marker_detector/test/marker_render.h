#pragma once

// Draws fixture sub-markers into grey frames through known homographies, for
// the identification tests.

#include <vector>

#include <opencv2/imgproc.hpp>

#include "marker_fixture.h"

namespace detector_testing {

// The frame's background.
constexpr uint8_t kBackground = 128;

// Sub-marker `index` with its light margin, drawn so that the corners of its
// 7 x 7-cell square (top-left, top-right, bottom-right, bottom-left of the
// picture) land on `target`.
inline void draw_marker(cv::Mat& frame, int index, const std::vector<cv::Point2f>& target) {
    cv::Mat picture;
    cv::resize(marker_fixture::reference_picture(index), picture, cv::Size(180, 180), 0, 0, cv::INTER_NEAREST);
    // Pixel centres sit at whole coordinates: the square's edges are half a
    // pixel outside its first and last pixels.
    const std::vector<cv::Point2f> source = {{19.5f, 19.5f}, {159.5f, 19.5f}, {159.5f, 159.5f}, {19.5f, 159.5f}};
    const cv::Mat H = cv::getPerspectiveTransform(source, target);
    cv::Mat warped;
    cv::Mat mask;
    cv::warpPerspective(picture, warped, H, frame.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::warpPerspective(cv::Mat(180, 180, CV_8UC1, cv::Scalar(255)), mask, H, frame.size(), cv::INTER_NEAREST,
                        cv::BORDER_CONSTANT, cv::Scalar(0));
    warped.copyTo(frame, mask);
}

// A blur of `sigma` pixels and Gaussian noise of `noise` grey levels, from a
// fixed seed.
inline void blur_and_noise(cv::Mat& frame, uint64_t seed = 7, double sigma = 1.0, double noise_sigma = 4.0) {
    cv::GaussianBlur(frame, frame, cv::Size(5, 5), sigma);
    cv::Mat noise(frame.size(), CV_16SC1);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::NORMAL, 0, noise_sigma);
    cv::Mat wide;
    frame.convertTo(wide, CV_16SC1);
    wide += noise;
    wide.convertTo(frame, CV_8UC1);
}

}  // namespace detector_testing
