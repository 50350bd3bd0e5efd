#pragma once
// Windows programs on this system: telling one from a native program, and starting it through
// Wine with a prefix of the program's own (the user's own Wine prefixes are never used).
//
// Contract, in short:
// - A Windows program is a PE image: "MZ" at the start and "PE\0\0" where the DOS header points.
//   Anything else (an ELF file, a script, an unreadable file) is a native program.
// - Wine comes from PATH ("wine", and "wineserver" beside it on PATH); nothing is cached, so
//   Wine installed while the program runs is found by the next call.
// - A WineHost owns one prefix. The prefix is created on first use (`wineboot --init`, several
//   seconds) and marked ready; later uses start at once.
// - Every run through Wine holds the host (WineHost::Hold) while it runs. When the last hold
//   goes, the prefix's server and everything it still runs (a renderer's own children that left
//   its process group, Wine's helper processes) are ended with `wineserver -k`, so nothing of
//   Wine outlives the work that started it. end_wine_servers() does the same for every host that
//   is held, for the program's exit.
// - Programs under Wine read absolute paths in their Windows form, "Z:\..." (the private
//   prefix maps Z: to the root folder).

#include "base/error.h"
#include "platform/process.h"
#include "platform/runtime.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pylo::platform {

// Whether `file` is a PE image. Blocking (reads the file's first bytes); never fails.
bool is_windows_program(const std::filesystem::path& file);

// The first executable regular file named `name` in the folders of our PATH; none when there is
// none (or PATH is unset). Blocking (file metadata).
std::optional<std::filesystem::path> find_program_on_path(std::string_view name);

// "Z:\tmp\job 1\out.mp4" for "/tmp/job 1/out.mp4"; a relative path only has its separators
// turned into '\'.
std::string wine_path_text(const std::filesystem::path& path);

struct WineCommands {
    std::filesystem::path wine;
    std::filesystem::path wineserver;
};

// Whether a Windows installer may be started here. Not on Linux: Wine could start one, but it
// would install into a Wine prefix, not update this program.
bool starts_windows_installers();

// wine and wineserver from PATH; none when either is missing.
std::optional<WineCommands> find_wine();

// How long creating a prefix may take before it counts as failed.
inline constexpr std::chrono::seconds kWinePrefixTimeLimit{180};

// Ends the server of every host that a run holds (the program's exit). Blocking; any thread.
void end_wine_servers();

class WineHost {
  public:
    class Hold;

    explicit WineHost(std::filesystem::path prefix);
    ~WineHost();
    WineHost(const WineHost&) = delete;
    WineHost& operator=(const WineHost&) = delete;

    const std::filesystem::path& prefix() const { return prefix_; }

    // Whether the prefix has been created and marked ready. Blocking (file metadata).
    bool prefix_ready() const;

    // Creates the prefix when it is not ready yet: `on_create` is called first (for a log line),
    // then `wine wineboot --init` runs and its server is waited for. One creation at a time;
    // callers that waited for one find the prefix ready. Fails with kind Io when the folder
    // cannot be made, kind Process "could not prepare the Wine prefix at {}: {}" when wineboot
    // cannot be started, fails, or runs past kWinePrefixTimeLimit; the next call tries again.
    boost::asio::awaitable<Status> ensure_prefix(const WineCommands& wine,
                                                 std::function<void()> on_create);

    // Makes `spec` start its program through Wine in this prefix: the program becomes
    // `wine` with the original program as its first argument, followed by the arguments as they
    // stand; the environment gets WINEPREFIX, WINEDEBUG=-all, WINEDLLOVERRIDES (no installer
    // dialog for Wine's .NET or browser parts, no desktop menu entries) and WINEPATH with the
    // Windows form of `windows_path` (folders whose text holds ';' are left out).
    void wrap(ProcessSpec& spec, const WineCommands& wine,
              const std::vector<std::filesystem::path>& windows_path) const;

    // Holds the prefix's server for one run. Waits while the server is being ended for an
    // earlier last hold, so a new program never starts against a dying server.
    boost::asio::awaitable<Hold> hold(const WineCommands& wine);

    // Gives the hold back; when it was the last, ends the server and its programs and waits for
    // that (at most a few seconds).
    boost::asio::awaitable<void> release(Hold hold);

    // A run's claim on the server. Dropped without release() (its task was destroyed), the last
    // hold ends the server on a thread of its own.
    class Hold {
      public:
        Hold() = default;
        Hold(Hold&& other) noexcept : host_(std::exchange(other.host_, nullptr)) {}
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();
        bool held() const { return host_ != nullptr; }

      private:
        friend class WineHost;
        explicit Hold(WineHost* host) : host_(host) {}
        WineHost* host_ = nullptr;
    };

  private:
    // Takes one hold away; true when it was the last.
    bool drop_hold();
    void end_server_blocking() const;

    std::filesystem::path prefix_;
    AsyncMutex creation_;    // one prefix creation at a time
    AsyncMutex server_gate_; // held while the server is being ended
    mutable std::mutex mutex_;
    std::size_t holds_ = 0;                 // guarded by mutex_
    std::filesystem::path wineserver_;      // guarded by mutex_: the one the last hold used
};

} // namespace pylo::platform
