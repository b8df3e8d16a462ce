/*
 * Drives a GPIO line by writing short texts to files under a root directory. The constructor
 * writes the line number to export, set() writes 1 or 0 to the line's value entry, and the
 * destructor writes the number to unexport. All three go through sysfs_write_string, which opens
 * and closes the file on each call.
 */
#include "orvanta/sensorbay_app/time_sync/gpio.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

namespace orvanta::drivers {

GPIO::GPIO(int pin, std::string root) : _pin(pin), _root(std::move(root)) {
    if (_pin != -1) {
        (void)sysfs_write_string("export", std::to_string(_pin));
    }
}

GPIO::~GPIO() {
    if (_pin != -1) {
        (void)sysfs_write_string("unexport", std::to_string(_pin));
    }
    if (_fd != -1) {
        close(_fd);
    }
}

std::string GPIO::entry(const char* name) const { return "gpio" + std::to_string(_pin) + "/" + name; }

void GPIO::set(bool value) const {
    if (_pin != -1) {
        (void)sysfs_write_string(entry("value"), value ? "1" : "0");
    }
}

int GPIO::sysfs_write_string(const std::string_view& relative_path, const std::string& value) const {
    const std::string path = _root + "/" + std::string(relative_path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool written = false;
    int error = 0;
    if (fd >= 0) {
        written = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
        error = written ? 0 : errno;
        // A close error counts only after a full write, so an earlier write error keeps its errno.
        if (::close(fd) != 0 && written) {
            written = false;
            error = errno;
        }
    } else {
        error = errno;
    }
    if (!written) {
        std::lock_guard<std::mutex> lock(_failed_mutex);
        // insert().second is true only for a path not yet in the set.
        if (_failed.insert(path).second) {
            spdlog::error("GPIO: Failed to write {}: {}", path, strerror(error));
        }
    }
    return fd >= 0 ? 0 : -1;
}

}  // namespace orvanta::drivers
