#include "platform/windows_programs.h"

#include "platform/fs.h"
#include "platform/process.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace pylo::platform {

namespace {

namespace stdfs = std::filesystem;

// Written into the prefix once wineboot has finished creating it.
constexpr const char* kReadyMark = ".pylo-prefix-ready";
// Wine's .NET and browser parts would offer to download and install themselves, and its menu
// builder would write launchers into the user's own desktop menus.
constexpr const char* kDllOverrides = "mscoree,mshtml=;winemenubuilder.exe=d";
// How long `wineserver -k` may take before its own process is ended.
constexpr std::chrono::seconds kServerEndLimit{15};
// The same for an end in haste (end_wine_servers_at_once).
constexpr std::chrono::seconds kServerEndInHaste{3};

// The servers with at least one hold or an end under way, with the server command and prefix to
// end them with at exit. Taken after a server's own mutex, never before it.
std::mutex g_held_mutex;
std::map<const void*, std::pair<stdfs::path, stdfs::path>> g_held_servers; // guarded by g_held_mutex

std::uint32_t read_u32le(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::vector<std::pair<std::string, std::string>> prefix_environment(const stdfs::path& prefix) {
    return {{"WINEPREFIX", prefix.string()}, {"WINEDEBUG", "-all"}, {"WINEDLLOVERRIDES", kDllOverrides}};
}

// The names of our WINE* variables (the user's own: WINEARCH, WINESERVER, WINELOADER, ...), none of
// which may reach a program of the private prefix.
std::vector<std::string> wine_variables_of_ours() {
    std::vector<std::string> names;
    for (const std::string& entry : inheritable_environment()) {
        const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        if (name.starts_with("WINE")) names.emplace_back(name);
    }
    return names;
}

// What is found at the prefix's path.
enum class PrefixKind { Absent, Ours, Link, NotFolder, OtherOwner, Unreadable };

PrefixKind prefix_kind(const stdfs::path& prefix) {
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0)
        return errno == ENOENT ? PrefixKind::Absent : PrefixKind::Unreadable;
    if (S_ISLNK(st.st_mode)) return PrefixKind::Link;
    if (!S_ISDIR(st.st_mode)) return PrefixKind::NotFolder;
    if (st.st_uid != ::geteuid()) return PrefixKind::OtherOwner;
    return PrefixKind::Ours;
}

// What to do about an entry that is not ours, for the error text.
std::string not_ours_text(PrefixKind kind, const stdfs::path& prefix) {
    switch (kind) {
    case PrefixKind::Link:
        return fmt::format("it is a link, and Windows programs run only in a folder of this program's own; "
                           "remove the link {} (what it points to is left as it is) and try again",
                           prefix.string());
    case PrefixKind::NotFolder:
        return fmt::format("it is not a folder; remove {} and try again", prefix.string());
    case PrefixKind::OtherOwner:
        return fmt::format("the folder belongs to another user (a start with sudo, or a restored backup); "
                           "remove the folder {} (it may take sudo) and try again",
                           prefix.string());
    default:
        return fmt::format("it cannot be read; remove {} and try again", prefix.string());
    }
}

// Whether a prefix of ours holds what Wine needs to run a program.
bool prefix_complete(const stdfs::path& prefix) {
    std::error_code ec;
    return stdfs::is_regular_file(stdfs::symlink_status(prefix / "system.reg", ec)) &&
           stdfs::is_regular_file(stdfs::symlink_status(prefix / "user.reg", ec)) &&
           stdfs::is_directory(stdfs::symlink_status(prefix / "drive_c", ec));
}

bool marked_ready(const stdfs::path& prefix) {
    std::error_code ec;
    return stdfs::is_regular_file(stdfs::symlink_status(prefix / kReadyMark, ec));
}

void set_env(ProcessSpec& spec, std::string name, std::string value) {
    for (auto& [n, v] : spec.env_set) {
        if (n == name) {
            v = std::move(value);
            return;
        }
    }
    spec.env_set.emplace_back(std::move(name), std::move(value));
}

// Runs `wineserver {flag}` for the prefix and waits for it (bounded). Blocking; for threads that
// may block and outlive the command (the exit path, a dropped hold's own thread, the blocking
// pool), since the command's parent-death signal follows the thread that started it.
void run_server_command(const stdfs::path& wineserver, const stdfs::path& prefix, const char* flag,
                        std::chrono::steady_clock::duration limit = kServerEndLimit) {
    if (wineserver.empty()) return;
    ProcessSpec spec;
    spec.program = wineserver;
    spec.args = {flag};
    spec.env_set = {{"WINEPREFIX", prefix.string()}};
    spec.env_unset = wine_variables_of_ours();
    Result<std::unique_ptr<ChildProcess>> started = ChildProcess::start(spec);
    if (!started.ok()) return;
    ChildProcess& child = **started;
    if (child.wait_for(limit)) return;
    // Past its limit: its group is killed, and collected here unless it lingers even then (the
    // handle's end collects it in the background).
    child.kill();
    (void)child.wait_for(kServerEndLimit);
}

// Whether `dir` holds nothing (or cannot be read, which the creation then reports).
bool folder_empty(const stdfs::path& dir) {
    std::error_code ec;
    return stdfs::directory_iterator(dir, ec) == stdfs::directory_iterator();
}

// Ends the prefix's server and every program it runs, Wine's own services included, then waits
// for the server's own end, so that the next start finds no dying server. (`-k9` would be
// quicker but kills the server before its services, which then outlive it.)
void kill_server_blocking(const stdfs::path& wineserver, const stdfs::path& prefix) {
    // Never another prefix's server: a link put in the prefix's place leads to someone's own.
    if (prefix_kind(prefix) != PrefixKind::Ours) return;
    run_server_command(wineserver, prefix, "-k");
    run_server_command(wineserver, prefix, "-w");
}

} // namespace

bool is_windows_program(const stdfs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    unsigned char dos[64];
    const ssize_t got = ::pread(fd, dos, sizeof dos, 0);
    bool pe = false;
    if (got == static_cast<ssize_t>(sizeof dos) && dos[0] == 'M' && dos[1] == 'Z') {
        const std::uint32_t offset = read_u32le(dos + 0x3c);
        unsigned char signature[4];
        if (offset >= sizeof dos && offset < (1u << 24) &&
            ::pread(fd, signature, sizeof signature, offset) == static_cast<ssize_t>(sizeof signature))
            pe = std::memcmp(signature, "PE\0\0", 4) == 0;
    }
    ::close(fd);
    return pe;
}

std::string wine_path_text(const stdfs::path& path) {
    std::string text = path.string();
    std::replace(text.begin(), text.end(), '/', '\\');
    if (path.is_absolute()) return "Z:" + text;
    return text;
}

bool starts_windows_installers() {
    return false;
}

std::optional<WineCommands> find_wine() {
    auto wine = find_program_on_path("wine");
    if (!wine) return std::nullopt;
    auto server = find_program_on_path("wineserver");
    if (!server) return std::nullopt;
    return WineCommands{std::move(*wine), std::move(*server)};
}

// The holds and the server's end. Every end of the server goes through end(): the last hold
// given back or dropped, and the end of a crashed run's left-overs at start. While it runs no
// hold is granted.
struct WineHost::Server {
    explicit Server(stdfs::path p) : prefix(std::move(p)) {}

    const stdfs::path prefix;
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t holds = 0;  // guarded by mutex
    bool ending = false;    // guarded by mutex: an end runs
    stdfs::path wineserver; // guarded by mutex: the one the last hold used

    // Takes a hold unless an end runs.
    bool try_take(const stdfs::path& server) {
        std::lock_guard lock(mutex);
        if (ending) return false;
        wineserver = server;
        if (holds++ == 0) {
            std::lock_guard held(g_held_mutex);
            g_held_servers[this] = {wineserver, prefix};
        }
        return true;
    }

    // Blocking: until no end runs.
    void wait_for_end() {
        std::unique_lock lock(mutex);
        ended.wait(lock, [this] { return !ending; });
    }

    // Gives one hold back; true when it was the last, and the caller then runs end().
    bool drop() {
        std::lock_guard lock(mutex);
        if (holds == 0 || --holds != 0) return false;
        ending = true;
        return true;
    }

    // Counts an end as begun when nothing holds the server and no end runs; true when the
    // caller then runs end().
    bool begin_end() {
        std::lock_guard lock(mutex);
        if (holds != 0 || ending) return false;
        ending = true;
        return true;
    }

    // The server command of an end begun with begin_end().
    void use_server(const stdfs::path& server) {
        std::lock_guard lock(mutex);
        wineserver = server;
        std::lock_guard held(g_held_mutex);
        g_held_servers[this] = {wineserver, prefix};
    }

    // Blocking: ends the server and what it runs, then lets holds be granted again.
    void end() {
        stdfs::path server;
        {
            std::lock_guard lock(mutex);
            server = wineserver;
        }
        kill_server_blocking(server, prefix);
        {
            std::lock_guard lock(mutex);
            ending = false;
            std::lock_guard held(g_held_mutex);
            g_held_servers.erase(this);
        }
        ended.notify_all();
    }
};

WineHost::WineHost(stdfs::path prefix)
    : prefix_(prefix), server_(std::make_shared<Server>(std::move(prefix))) {}

WineHost::~WineHost() {
    std::lock_guard lock(server_->mutex);
    std::lock_guard held(g_held_mutex);
    g_held_servers.erase(server_.get());
}

bool WineHost::prefix_ready() const {
    return prefix_kind(prefix_) == PrefixKind::Ours && marked_ready(prefix_) && prefix_complete(prefix_);
}

boost::asio::awaitable<Status>
WineHost::ensure_prefix(const WineCommands& wine,
                        const std::function<void(const std::optional<stdfs::path>& set_aside)>& on_create) {
    if (co_await run_blocking([this] { return prefix_ready(); })) co_return ok();
    auto guard = co_await creation_.lock();
    if (co_await run_blocking([this] { return prefix_ready(); })) co_return ok();
    const auto failed = [this](std::string_view why) {
        return AppError::process(
            fmt::format("could not prepare the Wine prefix at {}: {}", prefix_.string(), why));
    };
    // The prefix's server is held from here on: a running end (the start's end of what a crash
    // left, or the end of an earlier last hold) is waited for first, and none begins while the
    // folder is set aside and made anew. Wine reaches a server by the folder's inode, so an end
    // that ran after the set-aside would reach the new folder and leave the crashed run's
    // server and services running in the one moved aside.
    Hold server = co_await hold(wine);
    // The folder: made by us, or one of ours; a broken one of ours is moved aside first.
    struct Made {
        Status status = ok();
        std::optional<stdfs::path> set_aside;
    };
    Made made = co_await run_blocking([this, &failed]() -> Made {
        Made out;
        if (prefix_.has_parent_path()) {
            Status parent = fs::create_dir_all(prefix_.parent_path());
            if (!parent.ok()) return Made{std::move(parent), {}};
        }
        PrefixKind kind = prefix_kind(prefix_);
        // Marked but unable to run, or never marked (a creation that was cut short, which wineboot
        // may not finish in place): either way ours, and made anew from an empty folder.
        const bool half_made = kind == PrefixKind::Ours && !marked_ready(prefix_) && !folder_empty(prefix_);
        if (kind == PrefixKind::Ours && ((marked_ready(prefix_) && !prefix_complete(prefix_)) || half_made)) {
            stdfs::path aside = prefix_;
            aside += ".broken";
            std::error_code ec;
            // An earlier broken prefix of ours; remove_all takes a link there away, never its target.
            stdfs::remove_all(aside, ec);
            if (::rename(prefix_.c_str(), aside.c_str()) != 0) {
                const int e = errno;
                out.status = failed(fmt::format("it cannot run programs and could not be moved aside ({}); "
                                                "remove the folder {} and try again",
                                                std::strerror(e), prefix_.string()));
                return out;
            }
            out.set_aside = std::move(aside);
            kind = PrefixKind::Absent;
        }
        if (kind == PrefixKind::Absent) {
            if (::mkdir(prefix_.c_str(), 0700) != 0 && errno != EEXIST) {
                out.status = fs::io_error_errno(errno);
                return out;
            }
            kind = prefix_kind(prefix_);
        }
        if (kind != PrefixKind::Ours) {
            out.status = failed(not_ours_text(kind, prefix_));
            return out;
        }
        // Ours for certain: opened without following a link that took its place meanwhile.
        const int fd = ::open(prefix_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
            if (fd >= 0) ::close(fd);
            out.status = failed(not_ours_text(PrefixKind::Link, prefix_));
            return out;
        }
        ::fchmod(fd, 0700);
        ::close(fd);
        return out;
    });
    if (!made.status.ok()) {
        co_await release(std::move(server));
        co_return std::move(made.status);
    }
    if (on_create) on_create(made.set_aside);
    ProcessSpec spec;
    spec.program = wine.wine;
    spec.args = {"wineboot", "--init"};
    spec.env_set = prefix_environment(prefix_);
    spec.env_unset = wine_variables_of_ours();
    RunOptions options;
    options.time_limit = kWinePrefixTimeLimit;
    Result<RunOutcome> run = co_await run_process(std::move(spec), std::move(options));
    // wineboot returns while the programs it started still fill the prefix, and its server writes
    // the registry when it ends: wait for that end by itself (`-w`) before the hold goes, whose
    // end would kill them half-way on a slow machine.
    const stdfs::path wineserver = wine.wineserver;
    co_await run_blocking([&wineserver, this] { run_server_command(wineserver, prefix_, "-w", kWinePrefixTimeLimit); });
    co_await release(std::move(server));
    if (!run.ok()) co_return failed(run.error().message());
    if (run->timed_out) co_return failed("wineboot took too long");
    if (!run->status.success()) co_return failed("wineboot ended with " + run->status.display());
    co_return co_await run_blocking([this, &failed]() -> Status {
        if (prefix_kind(prefix_) != PrefixKind::Ours || !prefix_complete(prefix_))
            return failed("wineboot left it without its registry or drive_c");
        return fs::write_file_atomic(prefix_ / kReadyMark, "ready\n");
    });
}

void WineHost::wrap(ProcessSpec& spec, const WineCommands& wine,
                    const std::vector<stdfs::path>& windows_path) const {
    std::vector<std::string> args;
    args.reserve(spec.args.size() + 1);
    args.push_back(spec.program.string());
    for (auto& a : spec.args)
        args.push_back(std::move(a));
    spec.args = std::move(args);
    spec.program = wine.wine;
    for (auto& [name, value] : prefix_environment(prefix_))
        set_env(spec, std::move(name), std::move(value));
    std::string list;
    for (const stdfs::path& dir : windows_path) {
        std::string text = wine_path_text(dir);
        if (text.find(';') != std::string::npos) continue;
        if (!list.empty()) list += ';';
        list += text;
    }
    if (!list.empty()) set_env(spec, "WINEPATH", std::move(list));
    for (std::string& name : wine_variables_of_ours())
        spec.env_unset.push_back(std::move(name));
}

boost::asio::awaitable<WineHost::Hold> WineHost::hold(const WineCommands& wine) {
    auto gate = co_await server_gate_.lock();
    // Captured as a plain pointer: the host outlives its holds, and a lambda with a destructor
    // would meet GCC 12's double destruction of temporaries in co_await expressions.
    Server* server = server_.get();
    while (!server->try_take(wine.wineserver))
        co_await run_blocking([server] { server->wait_for_end(); });
    co_return Hold(this);
}

boost::asio::awaitable<void> WineHost::release(Hold hold) {
    if (!hold.host_) co_return;
    hold.host_ = nullptr;
    Server* server = server_.get();
    if (server->drop()) co_await run_blocking([server] { server->end(); });
}

void WineHost::end_left_overs() {
    std::shared_ptr<Server> server = server_;
    if (!server->begin_end()) return;
    // Holds wait from here on; looking for Wine and the prefix is left to the end's own thread.
    std::thread([server] {
        if (prefix_kind(server->prefix) == PrefixKind::Ours) {
            if (std::optional<WineCommands> wine = find_wine()) server->use_server(wine->wineserver);
        }
        server->end();
    }).detach();
}

WineHost::Hold& WineHost::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        Hold dropped(std::exchange(host_, std::exchange(other.host_, nullptr)));
    }
    return *this;
}

WineHost::Hold::~Hold() {
    if (!host_) return;
    std::shared_ptr<Server> server = std::exchange(host_, nullptr)->server_;
    if (server->drop()) std::thread([server] { server->end(); }).detach();
}

void end_wine_servers() {
    std::vector<std::pair<stdfs::path, stdfs::path>> servers;
    {
        std::lock_guard lock(g_held_mutex);
        for (const auto& [key, server] : g_held_servers)
            servers.push_back(server);
    }
    for (const auto& [server, prefix] : servers)
        kill_server_blocking(server, prefix);
}

void end_wine_servers_at_once() {
    std::vector<std::pair<stdfs::path, stdfs::path>> servers;
    {
        std::lock_guard lock(g_held_mutex);
        for (const auto& [key, server] : g_held_servers)
            servers.push_back(server);
    }
    for (const auto& [server, prefix] : servers) {
        if (prefix_kind(prefix) == PrefixKind::Ours) run_server_command(server, prefix, "-k", kServerEndInHaste);
    }
}

} // namespace pylo::platform
