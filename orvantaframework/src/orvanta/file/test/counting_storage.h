#pragma once

#include <condition_variable>
#include <mutex>

#include "orvanta/parameters/parameters.h"

namespace orvanta::test {

// A parameter storage that counts saves, so that a test can wait for the
// saver thread to finish one. It passes every call on to `inner` when one is
// given, and otherwise answers with `result`.
class CountingStorage : public ParameterStorage {
public:
    explicit CountingStorage(ParameterStorage* inner_storage = nullptr, int fixed_result = 0)
        : inner(inner_storage), result(fixed_result) {}

    int load() override { return inner != nullptr ? inner->load() : result; }
    int clear() override { return inner != nullptr ? inner->clear() : result; }
    int save() override {
        const int r = inner != nullptr ? inner->save() : result;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            ++_saves;
        }
        _condition.notify_all();
        return r;
    }

    // Blocks until `n` saves have finished.
    void wait_for_saves(int n) {
        std::unique_lock<std::mutex> lock(_mutex);
        _condition.wait(lock, [&] { return _saves >= n; });
    }

    int saves() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _saves;
    }

    ParameterStorage* inner;
    int result;

private:
    std::mutex _mutex;
    std::condition_variable _condition;
    int _saves = 0;
};

}  // namespace orvanta::test
