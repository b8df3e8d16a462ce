#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace orvanta::drivers {

// One output line of the Linux sysfs GPIO interface: exported while the
// object lives, its level written through "gpio<N>/value". A line of number
// -1 is no line: every operation does nothing.
class GPIO {
public:
    static constexpr const char* DEFAULT_ROOT = "/sys/class/gpio";

    // Exports the line (writes its number to "export" under `root`).
    explicit GPIO(int pin, std::string root = DEFAULT_ROOT);
    // Unexports it.
    ~GPIO();
    GPIO(const GPIO&) = delete;
    GPIO& operator=(const GPIO&) = delete;

    void set(bool value) const;
    // Writes `value` to `root`/`relative_path`: 0 when the file opened, -1
    // when not. An entry that cannot be written is logged once per path, so a
    // wrong line number does not go unnoticed.
    int sysfs_write_string(const std::string_view& relative_path, const std::string& value) const;

    int pin() const { return _pin; }
    // "gpio<N>/<entry>".
    std::string entry(const char* name) const;

private:
    int _pin;
    int _fd = -1;
    std::string _root;
    mutable std::mutex _failed_mutex;
    mutable std::set<std::string> _failed;
};

}  // namespace orvanta::drivers
