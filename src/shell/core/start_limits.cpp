/*
 * Reads and raises the process's own resource limits and turns a shortage into advice. The
 * descriptor limit has to be raised before the limits are read, or a low soft limit is reported
 * that the program could have lifted itself.
 */
#include "shell/core/start_limits.h"

#include <sys/resource.h>

#include <limits>

namespace pylo::shell {

namespace {

std::uint64_t as_count(rlim_t value) {
    return value == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(value);
}

std::string gibibytes(std::uint64_t bytes) {
    // Both shifts round down: 16 << 30 bytes read "16 GiB", one and a half GiB read "1 GiB", and
    // 512 MiB, with no whole GiB in it, reads "512 MiB".
    const std::uint64_t whole = bytes >> 30;
    if (whole > 0) return std::to_string(whole) + " GiB";
    return std::to_string(bytes >> 20) + " MiB";
}

} // namespace

void raise_descriptor_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

StartLimits current_start_limits() {
    // A limit that cannot be read stays at the maximum and so never counts as short.
    StartLimits out{std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()};
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) out.descriptors = as_count(limit.rlim_cur);
    if (::getrlimit(RLIMIT_AS, &limit) == 0) out.address_space = as_count(limit.rlim_cur);
    return out;
}

std::optional<std::string> start_limits_shortfall(const StartLimits& limits) {
    // Exactly the needed number is enough. When both limits are short, only the descriptors are
    // reported.
    if (limits.descriptors < kNeededDescriptors)
        return "This session lets a program open only " + std::to_string(limits.descriptors) +
               " files at once (ulimit -n), and Pylo Desktop Client needs at least " +
               std::to_string(kNeededDescriptors) +
               ": raise the limit (LimitNOFILE= of the session's systemd unit, or nofile in "
               "/etc/security/limits.conf), then start again.";
    if (limits.address_space < kNeededAddressSpace)
        return "This session limits a program's address space to " + gibibytes(limits.address_space) +
               " (ulimit -v), and Pylo Desktop Client's web view needs at least " + gibibytes(kNeededAddressSpace) +
               ": raise or lift the limit (ulimit -v unlimited, or as in /etc/security/limits.conf), then start again.";
    return std::nullopt;
}

} // namespace pylo::shell
