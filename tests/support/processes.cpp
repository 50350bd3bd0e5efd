#include "support/processes.h"

#include <csignal>
#include <system_error>
#include <fstream>
#include <sstream>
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
    // Read through the stream's inserter, which turns a failed read (the process ended meanwhile:
    // ESRCH) into an empty text where an iterator over the buffer would throw.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream text;
    text << stat.rdbuf();
    const std::string all = text.str();
    const auto close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

std::map<int, std::string> open_descriptors(int pid) {
    std::map<int, std::string> out;
    std::error_code ec;
    const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_error;
        const std::filesystem::path target = std::filesystem::read_symlink(it->path(), link_error);
        if (!link_error) out[std::stoi(it->path().filename().string())] = target.string();
    }
    return out;
}

} // namespace pylo::testing
