#pragma once

// Waiting for what other threads or processes bring about: a frame, a line, a
// file, a state. A wait ends as soon as its condition holds, so its bound
// costs nothing when things go well; the bound is generous because a busy
// two-core machine can hold a thread off for seconds.

#include <chrono>
#include <functional>

namespace orvanta::test {

inline constexpr std::chrono::milliseconds kEventBound = std::chrono::seconds(30);

// Polls `done` every `poll` until it holds (true) or `limit` has passed
// (false, after one last look).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kEventBound,
                std::chrono::milliseconds poll = std::chrono::milliseconds(2));

}  // namespace orvanta::test
