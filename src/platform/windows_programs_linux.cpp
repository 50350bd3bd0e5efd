#include "platform/windows_programs.h"

#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/path_list.h"
#include "platform/process.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// The hosts with at least one hold, with the server command and prefix to end them with at exit.
// Taken after a host's own mutex, never before it.
std::mutex g_held_mutex;
std::map<const WineHost*, std::pair<stdfs::path, stdfs::path>> g_held_hosts; // guarded by g_held_mutex

std::uint32_t read_u32le(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool is_executable_file(const stdfs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::vector<std::pair<std::string, std::string>> prefix_environment(const stdfs::path& prefix) {
    return {{"WINEPREFIX", prefix.string()}, {"WINEDEBUG", "-all"}, {"WINEDLLOVERRIDES", kDllOverrides}};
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
// may block (the exit path, a dropped hold's own thread, the blocking pool).
void run_server_command(const stdfs::path& wineserver, const stdfs::path& prefix, const char* flag) {
    if (wineserver.empty()) return;
    std::vector<std::string> env = inheritable_environment({{"WINEPREFIX", prefix.string()}});
    std::vector<char*> envp = environment_pointers(env);
    std::string program = wineserver.string();
    std::string flag_text = flag;
    std::array<char*, 3> argv{program.data(), flag_text.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return;
    const auto deadline = std::chrono::steady_clock::now() + kServerEndLimit;
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR)) return;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Ends the prefix's server and every program it runs, Wine's own services included, then waits
// for the server's own end, so that the next start finds no dying server. (`-k9` would be
// quicker but kills the server before its services, which then outlive it.)
void kill_server_blocking(const stdfs::path& wineserver, const stdfs::path& prefix) {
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

std::optional<stdfs::path> find_program_on_path(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    const auto path = get_env("PATH");
    if (!path) return std::nullopt;
    for (const std::string& entry : split_path_list(*path)) {
        // An empty entry would mean the working folder: never search it for a program to start.
        if (entry.empty()) continue;
        stdfs::path candidate = stdfs::path(entry) / std::string(name);
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string wine_path_text(const stdfs::path& path) {
    std::string text = path.string();
    std::replace(text.begin(), text.end(), '/', '\\');
    if (path.is_absolute()) return "Z:" + text;
    return text;
}

bool starts_windows_installers() { return false; }

std::optional<WineCommands> find_wine() {
    auto wine = find_program_on_path("wine");
    if (!wine) return std::nullopt;
    auto server = find_program_on_path("wineserver");
    if (!server) return std::nullopt;
    return WineCommands{std::move(*wine), std::move(*server)};
}

WineHost::WineHost(stdfs::path prefix) : prefix_(std::move(prefix)) {}

WineHost::~WineHost() {
    std::lock_guard lock(g_held_mutex);
    g_held_hosts.erase(this);
}

bool WineHost::prefix_ready() const {
    std::error_code ec;
    return stdfs::is_regular_file(prefix_ / kReadyMark, ec);
}

boost::asio::awaitable<Status> WineHost::ensure_prefix(const WineCommands& wine, std::function<void()> on_create) {
    if (co_await run_blocking([this] { return prefix_ready(); })) co_return ok();
    auto guard = co_await creation_.lock();
    if (co_await run_blocking([this] { return prefix_ready(); })) co_return ok();
    if (on_create) on_create();
    PYLO_CO_TRY(co_await run_blocking([this]() -> Status {
        PYLO_TRY(fs::create_dir_all(prefix_));
        ::chmod(prefix_.c_str(), 0700);
        return ok();
    }));
    const auto failed = [this](std::string_view why) {
        return AppError::process(fmt::format("could not prepare the Wine prefix at {}: {}", prefix_.string(), why));
    };
    Hold server = co_await hold(wine);
    ProcessSpec spec;
    spec.program = wine.wine;
    spec.args = {"wineboot", "--init"};
    spec.env_set = prefix_environment(prefix_);
    RunOptions options;
    options.time_limit = kWinePrefixTimeLimit;
    Result<RunOutcome> run = co_await run_process(std::move(spec), std::move(options));
    // wineboot returns before its server has written the registry: the prefix is complete only
    // once the server has ended.
    co_await release(std::move(server));
    if (!run.ok()) co_return failed(run.error().message());
    if (run->timed_out) co_return failed("wineboot took too long");
    if (!run->status.success()) co_return failed("wineboot ended with " + run->status.display());
    co_return co_await run_blocking(
        [this] { return fs::write_file_atomic(prefix_ / kReadyMark, "ready\n"); });
}

void WineHost::wrap(ProcessSpec& spec, const WineCommands& wine, const std::vector<stdfs::path>& windows_path) const {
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
}

boost::asio::awaitable<WineHost::Hold> WineHost::hold(const WineCommands& wine) {
    auto gate = co_await server_gate_.lock();
    {
        std::lock_guard lock(mutex_);
        wineserver_ = wine.wineserver;
        if (holds_++ == 0) {
            std::lock_guard held(g_held_mutex);
            g_held_hosts[this] = {wineserver_, prefix_};
        }
    }
    co_return Hold(this);
}

bool WineHost::drop_hold() {
    std::lock_guard lock(mutex_);
    if (holds_ == 0) return false;
    if (--holds_ != 0) return false;
    std::lock_guard held(g_held_mutex);
    g_held_hosts.erase(this);
    return true;
}

void WineHost::end_server_blocking() const {
    stdfs::path server;
    {
        std::lock_guard lock(mutex_);
        server = wineserver_;
    }
    kill_server_blocking(server, prefix_);
}

boost::asio::awaitable<void> WineHost::release(Hold hold) {
    if (!hold.host_) co_return;
    auto gate = co_await server_gate_.lock();
    hold.host_ = nullptr;
    if (!drop_hold()) co_return;
    co_await run_blocking([this] { end_server_blocking(); });
}

WineHost::Hold& WineHost::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        Hold dropped(std::exchange(host_, std::exchange(other.host_, nullptr)));
    }
    return *this;
}

WineHost::Hold::~Hold() {
    if (!host_) return;
    WineHost* host = std::exchange(host_, nullptr);
    if (!host->drop_hold()) return;
    stdfs::path server;
    {
        std::lock_guard lock(host->mutex_);
        server = host->wineserver_;
    }
    std::thread([server = std::move(server), prefix = host->prefix_] { kill_server_blocking(server, prefix); })
        .detach();
}

void end_wine_servers() {
    std::vector<std::pair<stdfs::path, stdfs::path>> servers;
    {
        std::lock_guard lock(g_held_mutex);
        for (const auto& [host, server] : g_held_hosts)
            servers.push_back(server);
    }
    for (const auto& [server, prefix] : servers)
        kill_server_blocking(server, prefix);
}

} // namespace pylo::platform
