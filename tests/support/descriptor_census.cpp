#include "descriptor_census.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace pylo::testing {

using namespace std::chrono_literals;

std::map<int, std::string> descriptors_of(pid_t pid) {
    std::map<int, std::string> out;
    std::error_code ec;
    const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const int fd = std::stoi(it->path().filename().string());
        if (fd < 3) continue;
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
        if (link_ec) continue; // closed since the listing
        out.emplace(fd, target);
    }
    return out;
}

std::set<int> inheritable_now() {
    std::set<int> out;
    for (const auto& [fd, target] : descriptors_of(::getpid()))
        if (const int flags = ::fcntl(fd, F_GETFD); flags >= 0 && (flags & FD_CLOEXEC) == 0) out.insert(fd);
    return out;
}

std::map<int, std::string> descriptors_of_a_started_program() {
    pid_t child = -1;
    char sleep_program[] = "/bin/sleep";
    char sleep_time[] = "60";
    char* argv[] = {sleep_program, sleep_time, nullptr};
    if (::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) return {{-1, "not started"}};
    // posix_spawn returns once the child's exec has begun, before the close-on-exec descriptors
    // are closed; the exec has done that by the time the child carries the program's name.
    const auto named = std::chrono::steady_clock::now() + 30s;
    for (std::string comm; comm != "sleep" && std::chrono::steady_clock::now() < named;) {
        std::ifstream in("/proc/" + std::to_string(child) + "/comm");
        std::getline(in, comm);
        if (comm != "sleep") std::this_thread::sleep_for(1ms);
    }
    // Then the child's loader opens and closes the system's libraries and /etc/ld.so.cache, and
    // sleep its locale (whose alias file is /etc/locale.alias): a census taken meanwhile would
    // count them, so it waits until none of those is open. One the child inherited stays open and
    // is counted once the wait is over.
    std::map<int, std::string> held = descriptors_of(child);
    const auto loading = [&] {
        for (const auto& [fd, target] : held)
            if (target.starts_with("/usr/") || target.starts_with("/lib") || target.starts_with("/etc/")) return true;
        return false;
    };
    for (const auto loaded = std::chrono::steady_clock::now() + 20s;
         loading() && std::chrono::steady_clock::now() < loaded; held = descriptors_of(child))
        std::this_thread::sleep_for(1ms);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return held;
}

} // namespace pylo::testing
