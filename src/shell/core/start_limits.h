#pragma once
// The process limits the program needs: GLib and WebKit abort, rather than fail, when they run out
// of descriptors or cannot reserve JavaScriptCore's address space, so the start checks first.

#include <cstdint>
#include <optional>
#include <string>

namespace pylo::shell {

// The fewest descriptors the program is started with: at rest with its page it holds about 35 (GTK,
// the session bus, WebKit's helper processes and their channels), and the HTTP client's
// connections, the replay watcher and a render job's pipes and files come on top.
inline constexpr std::uint64_t kNeededDescriptors = 128;
// The least address space JavaScriptCore was seen to start in: it reserves far more (its caged
// heaps) and makes do with less when refused, down to about this.
inline constexpr std::uint64_t kNeededAddressSpace = std::uint64_t{16} << 30;

// Sets the soft descriptor limit to the hard one, as desktop sessions do for the programs they
// start (the soft limit stays where the hard one cannot be read or set). Before other threads start.
void raise_descriptor_limit();

struct StartLimits {
    std::uint64_t descriptors;   // the soft RLIMIT_NOFILE
    std::uint64_t address_space; // the soft RLIMIT_AS; UINT64_MAX when unlimited
};

// The process's soft limits now.
StartLimits current_start_limits();

// What is short for the program, as a line for the user with what to do, or none.
std::optional<std::string> start_limits_shortfall(const StartLimits& limits);

} // namespace pylo::shell
