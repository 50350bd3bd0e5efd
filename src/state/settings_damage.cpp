/*
 * Finds the step at which reading the settings file fails, picks a free name for a damaged file
 * and renames it to that name. The name from damaged_settings_copy is only free at the moment of
 * asking, so set_damaged_settings_aside has the file system refuse a taken one.
 */
#include "state/settings_damage.h"

#include "platform/fs.h"
#include "records/app_config.h"
#include "records/json.h"
#include "records/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

namespace pylo {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool name_taken(const std::filesystem::path& p) {
    struct stat st {};
    // lstat doesn't follow links, so a dangling symbolic link counts as taken. So does a name
    // whose lookup fails for a reason other than absence.
    return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

} // namespace

std::optional<AppError> settings_file_damage(const ProjectPaths& paths) {
    struct stat st {};
    // Other lstat failures fall through, so that read_file reports the error.
    if (::lstat(paths.config_file.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
    Result<std::string> bytes = fs::read_file(paths.config_file);
    if (!bytes.ok()) return bytes.error();
    if (!text::is_valid_utf8(bytes.value())) return AppError::io("stream did not contain valid UTF-8");
    std::string_view content = bytes.value();
    // Repeated marks are all removed before parsing.
    while (content.starts_with(kByteOrderMark))
        content.remove_prefix(kByteOrderMark.size());
    Result<json::Value> value = json::parse(content);
    if (!value.ok()) return value.error();
    AppConfig config;
    if (Status read_as_settings = read(value.value(), config); !read_as_settings.ok())
        return read_as_settings.error();
    return std::nullopt;
}

std::filesystem::path damaged_settings_copy(const ProjectPaths& paths) {
    std::filesystem::path copy = paths.config_file;
    copy += ".corrupt";
    for (int n = 1; name_taken(copy); ++n) {
        copy = paths.config_file;
        copy += ".corrupt." + std::to_string(n);
    }
    return copy;
}

Status set_damaged_settings_aside(const ProjectPaths& paths, const std::filesystem::path& copy) {
    if (::renameat2(AT_FDCWD, paths.config_file.c_str(), AT_FDCWD, copy.c_str(), RENAME_NOREPLACE) == 0)
        return ok();
    if (errno != EINVAL && errno != ENOSYS) return fs::io_error_errno(errno);
    // A file system without the no-replace rename: a second name, then the first goes.
    if (::link(paths.config_file.c_str(), copy.c_str()) != 0) return fs::io_error_errno(errno);
    // link refuses an existing name, so nothing is overwritten. If unlink fails, the file keeps
    // both names.
    if (::unlink(paths.config_file.c_str()) != 0) return fs::io_error_errno(errno);
    return ok();
}

} // namespace pylo
