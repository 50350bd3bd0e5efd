/*
 * Finds per-user folders from environment variables, falling back to the password database or
 * fixed defaults, and creates private folders. The lookups are layered: `xdg_dir` and
 * `user_wine_prefix` build on `home_dir`, and the Windows lookup tries its own variable, then the
 * Wine prefix, then the XDG data folder. Nothing is cached, so each call sees the current
 * environment. An empty optional means that no usable folder was found.
 */
#include "platform/folders.h"

#include "records/text.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace pylo::platform {

std::optional<std::string> get_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    // Copied, because a later change of the environment may invalidate the pointer from getenv.
    return std::string(v);
}

std::optional<std::filesystem::path> home_dir() {
    // An empty HOME counts as unset and falls through to the password database.
    if (auto home = get_env("HOME"); home && !home->empty()) return std::filesystem::path(*home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return std::filesystem::path(pw->pw_dir);
    return std::nullopt;
}

namespace {
std::optional<std::string> user_name() {
    if (auto user = get_env("USER"); user && !user->empty()) return user;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name && *pw->pw_name)
        return std::string(pw->pw_name);
    return std::nullopt;
}

// The user's Wine prefix: $WINEPREFIX when absolute, else ~/.wine.
std::optional<std::filesystem::path> user_wine_prefix() {
    if (auto v = get_env("WINEPREFIX"); v && !v->empty() && std::filesystem::path(*v).is_absolute())
        return std::filesystem::path(*v);
    if (auto home = home_dir(); home && home->is_absolute()) return *home / ".wine";
    return std::nullopt;
}

std::optional<std::filesystem::path> wine_local_app_data_dir() {
    std::optional<std::filesystem::path> prefix = user_wine_prefix();
    if (!prefix) return std::nullopt;
    std::optional<std::string> user = user_name();
    // The name must stay one path component: a slash would add levels, and a leading one would
    // make `/` discard the prefix altogether.
    if (!user || user->find('/') != std::string::npos) return std::nullopt;
    std::filesystem::path dir = *prefix / "drive_c" / "users" / *user / "AppData" / "Local";
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
    return dir;
}

// With XDG_CONFIG_HOME set to "cfg" and HOME to "/home/a", the relative value is skipped and the
// result is "/home/a/.config". The folder is not checked for existence.
std::optional<std::filesystem::path> xdg_dir(const char* var, const char* fallback) {
    if (auto v = get_env(var); v && !v->empty() && std::filesystem::path(*v).is_absolute())
        return std::filesystem::path(*v);
    auto home = home_dir();
    if (!home || !home->is_absolute()) return std::nullopt;
    return *home / fallback;
}
} // namespace

std::optional<std::filesystem::path> wine_drive_c_dir() {
    std::optional<std::filesystem::path> prefix = user_wine_prefix();
    if (!prefix) return std::nullopt;
    std::filesystem::path dir = *prefix / "drive_c";
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
    return dir;
}

std::optional<std::filesystem::path> roaming_app_data_dir() {
    return xdg_dir("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> local_app_data_dir() {
    return xdg_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> windows_local_app_data_dir() {
    if (auto v = get_env("LOCALAPPDATA")) {
        // Once the variable is set it settles the answer: a bad value gives none and does not fall
        // through to Wine.
        if (v->empty() || !text::is_valid_utf8(*v)) return std::nullopt;
        return std::filesystem::path(*v);
    }
    if (auto wine = wine_local_app_data_dir()) return wine;
    return local_app_data_dir();
}

std::filesystem::path temp_dir() {
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec);
    // temp_directory_path fails when, for instance, TMPDIR names something that is not a folder.
    return ec ? std::filesystem::path("/tmp") : p;
}

namespace {

// Uses lstat so that a link is judged as a link, not by the folder it points to. The mode must
// match exactly: 0750 fails, and so does 0600.
bool is_private_folder(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 0777) == 0700;
}

} // namespace

std::optional<std::filesystem::path> private_folder_in(const std::filesystem::path& parent,
                                                       const std::string& name) {
    const std::filesystem::path wanted = parent / name;
    // errno is read only when mkdir failed. Any error but EEXIST goes straight to the mkdtemp
    // attempt.
    if (::mkdir(wanted.c_str(), 0700) == 0 || errno == EEXIST) {
        // Checked even after a successful mkdir, since the umask can remove owner bits from 0700.
        if (is_private_folder(wanted)) return wanted;
    }
    std::string pattern = (parent / (name + "-XXXXXX")).string();
    // mkdtemp replaces the X's in place, so `pattern` then holds the real name; it creates the
    // folder with mode 0700.
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    return std::filesystem::path(pattern);
}

} // namespace pylo::platform
