#include "support/processes.h"

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>

namespace pylo::testing {

int read_pid(const std::filesystem::path& file) {
    std::ifstream in(file);
    int pid = 0;
    in >> pid;
    return pid;
}

bool process_gone(int pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

} // namespace pylo::testing
