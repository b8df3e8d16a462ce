/*
 * Keeps the plans by which a test makes a named callback fail inside its guard. Setting a plan
 * also raises an atomic flag, and `guarded` comes to the map and its mutex only while that flag is
 * up, so without plans a callback pays for one atomic load.
 */
#include "orvanta/c_callbacks/c_callbacks.h"

#include <map>
#include <mutex>
#include <new>

namespace orvanta::c_callbacks {

namespace {

struct Plan {
    int skip = 0;
    int count = 0;
    int raised = 0;
};

struct Plans {
    std::mutex mutex;
    std::map<std::string, Plan, std::less<>> by_name;
};

Plans& plans() {
    static Plans p;
    return p;
}

}  // namespace

namespace detail {

std::atomic<bool> faults_armed{false};

void raise_injected(const char* name) {
    Plans& p = plans();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        const auto it = p.by_name.find(std::string_view(name));
        if (it == p.by_name.end()) {
            return;
        }
        Plan& plan = it->second;
        // The skips are used up before the faults: with skip 2 and count 3, calls 1 and 2 return
        // here, calls 3 to 5 throw, and later calls find the count at 0.
        if (plan.skip > 0) {
            --plan.skip;
            return;
        }
        if (plan.count <= 0) {
            return;
        }
        --plan.count;
        ++plan.raised;
    }
    throw std::bad_alloc();
}

}  // namespace detail

void inject_bad_alloc(const std::string& name, int count, int skip) {
    Plans& p = plans();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.by_name[name] = Plan{skip, count, 0};
    detail::faults_armed.store(true);
}

int injected(const std::string& name) {
    Plans& p = plans();
    std::lock_guard<std::mutex> lock(p.mutex);
    const auto it = p.by_name.find(name);
    return it == p.by_name.end() ? 0 : it->second.raised;
}

void clear_injections() {
    Plans& p = plans();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.by_name.clear();
    detail::faults_armed.store(false);
}

}  // namespace orvanta::c_callbacks
