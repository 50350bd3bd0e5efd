#pragma once
// Windows programs on this system: telling one from a native program, and starting it through
// Wine with a prefix of the program's own (the user's own Wine prefixes are never used).
//
// Contract, in short:
// - A Windows program is a PE image: "MZ" at the start and "PE\0\0" where the DOS header points.
//   Anything else (an ELF file, a script, an unreadable file) is a native program.
// - Wine comes from PATH ("wine", and "wineserver" beside it on PATH, both found by
//   find_program_on_path); nothing is cached, so Wine installed while the program runs is found
//   by the next call.
// - A WineHost owns one prefix: a folder of its own, made with mkdir (mode 0700) and never
//   reached through a link. An entry at its path that is a link, not a folder, or a folder of
//   another user is never changed, booted, marked or ended: making the prefix fails and says
//   what to remove. The prefix is created on first use (`wineboot --init`, several seconds)
//   and marked ready; the mark counts only while the prefix can run programs (its registry
//   files and drive_c are there). A prefix of ours that lost them is moved aside and made anew.
// - Every program started in the prefix (wineboot, the programs wrap() starts, wineserver) gets
//   none of the user's own WINE* variables: only those set here.
// - Every run through Wine holds the host (WineHost::Hold) while it runs. When the last hold
//   goes, given back or dropped with its task, the prefix's server and everything it still runs
//   (a renderer's own children that left its process group, Wine's helper processes) are ended
//   with `wineserver -k`, and no new hold is granted until that end is over, so a new program
//   never starts against a dying server. end_left_overs() does the same at the program's start
//   for what a crash left running; end_wine_servers() does it for every host that is held or
//   being ended, for the program's exit.
// - Programs under Wine read absolute paths in their Windows form, "Z:\..." (the private
//   prefix maps Z: to the root folder).

#include "base/error.h"
#include "platform/process.h"
#include "platform/runtime.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pylo::platform {

// Whether `file` is a PE image. Blocking (reads the file's first bytes); never fails.
bool is_windows_program(const std::filesystem::path& file);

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
// end_wine_servers() in haste, for a program asked again to end while its quit is slow: only
// `wineserver -k` for each, given a few seconds. Blocking; any thread, also beside
// end_wine_servers().
void end_wine_servers_at_once();

class WineHost {
  public:
    class Hold;

    explicit WineHost(std::filesystem::path prefix);
    ~WineHost();
    WineHost(const WineHost&) = delete;
    WineHost& operator=(const WineHost&) = delete;

    const std::filesystem::path& prefix() const { return prefix_; }

    // Whether the prefix is ours, marked ready and able to run programs. Blocking (file
    // metadata).
    bool prefix_ready() const;

    // Makes the prefix ready when it is not: `on_create` is called first (for a log line), with the
    // path a broken prefix of ours was moved to, if one was; then `wine wineboot --init` runs and
    // its server is waited for. The creation holds the prefix's server from before the broken
    // prefix is moved aside (waiting, as hold() does, for an end under way, such as
    // end_left_overs()), so every end reaches the folder it was meant for. One creation at a time;
    // callers that waited for one find the prefix ready. Fails with kind Io when the folder cannot
    // be made, kind Process "could not prepare the Wine prefix at {}: {}" when the entry there is
    // not ours (a link, not a folder, another user's: the text says what to remove), when a broken
    // prefix cannot be moved aside, or when wineboot cannot be started, fails, or runs past
    // kWinePrefixTimeLimit; the next call tries again.
    boost::asio::awaitable<Status>
    ensure_prefix(const WineCommands& wine,
                  const std::function<void(const std::optional<std::filesystem::path>& set_aside)>& on_create);

    // Makes `spec` start its program through Wine in this prefix: the program becomes
    // `wine` with the original program as its first argument, followed by the arguments as they
    // stand; the environment gets WINEPREFIX, WINEDEBUG=-all, WINEDLLOVERRIDES (no installer
    // dialog for Wine's .NET or browser parts, no desktop menu entries) and WINEPATH with the
    // Windows form of `windows_path` (folders whose text holds ';' are left out), and loses every
    // other WINE* variable of ours.
    void wrap(ProcessSpec& spec, const WineCommands& wine,
              const std::vector<std::filesystem::path>& windows_path) const;

    // Holds the prefix's server for one run. Waits while the server is being ended (for an
    // earlier last hold, or at start for a crashed run's left-overs).
    boost::asio::awaitable<Hold> hold(const WineCommands& wine);

    // Gives the hold back; when it was the last, ends the server and its programs and waits for
    // that (at most a few seconds).
    boost::asio::awaitable<void> release(Hold hold);

    // For the program's start, before any hold: when the prefix exists and is ours and Wine is
    // installed, ends whatever still runs in it (left by a run of a program that crashed). Runs on
    // a thread of its own and never blocks; holds asked for from now on wait for it. Does nothing
    // while the host is held or being ended.
    void end_left_overs();

    // A run's claim on the server. Dropped without release() (its task was destroyed), the last
    // hold ends the server on a thread of its own, and holds wait for that as for release().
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
    // The holds and the server's end; shared with the ends that run on threads of their own.
    struct Server;

    std::filesystem::path prefix_;
    AsyncMutex creation_;    // one prefix creation at a time
    AsyncMutex server_gate_; // one hold waits for a server's end at a time
    std::shared_ptr<Server> server_;
};

} // namespace pylo::platform
