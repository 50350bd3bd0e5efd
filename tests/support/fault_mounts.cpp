/*
 * Makes writes to a folder fail by mounting over it. Each maker creates the folder, mounts, and
 * builds the FaultMount only once a mount exists, so the destructor has one to detach; on failure
 * it gives null and puts the reason in why_not. fill() then uses up the space of a small tmpfs
 * through one file in it.
 */
#include "support/fault_mounts.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace pylo::testing {

FaultMount::~FaultMount() { ::umount2(dir_.c_str(), MNT_DETACH); }

std::unique_ptr<FaultMount> FaultMount::small_tmpfs(const std::filesystem::path& dir, std::size_t bytes,
                                                    std::string& why_not) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        why_not = std::string("cannot mount a small tmpfs: ") + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<FaultMount>(new FaultMount(dir));
}

std::unique_ptr<FaultMount> FaultMount::read_only(const std::filesystem::path& dir, std::string& why_not) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        why_not = std::string("cannot bind a folder onto itself: ") + std::strerror(errno);
        return nullptr;
    }
    // Owned from here on, so that when the remount below fails, the early return runs the
    // destructor and the plain bind does not stay behind.
    auto mount = std::unique_ptr<FaultMount>(new FaultMount(dir));
    // Linux ignores MS_RDONLY on the call that makes a bind, so it takes this second call, a
    // remount of the bind alone.
    if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        why_not = std::string("cannot make a bound folder read-only: ") + std::strerror(errno);
        return nullptr;
    }
    return mount;
}

void FaultMount::fill() {
    const std::filesystem::path filler = dir_ / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string block(4096, 'f');
    // Near the end a write may store part of a block and still count as success; the loop ends at
    // the first one that stores nothing.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // The last partial block, byte by byte, so that not one byte is left.
    while (::write(fd, "f", 1) > 0) {
    }
    ::close(fd);
}

} // namespace pylo::testing
