/*
 * Takes memory figures from the text fields of /proc/self/status and resets the peak through
 * /proc/self/clear_refs.
 */
#include "support/memory_use.h"

#include <fstream>
#include <string>
#include <string_view>

namespace pylo::testing {

namespace {
long status_kib(std::string_view key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::stol(line.substr(key.size()));
    return -1;
}
} // namespace

bool reset_peak_memory() {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    reset.flush();
    return static_cast<bool>(reset);
}

long resident_kib() {
    return status_kib("VmRSS:");
}
long peak_resident_kib() {
    return status_kib("VmHWM:");
}

} // namespace pylo::testing
