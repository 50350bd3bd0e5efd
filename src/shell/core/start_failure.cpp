/*
 * Works out which file or folder stopped the start and words that as advice. A failed setup is
 * traced through its causes in a fixed order, from the tray library over the settings file and the
 * stored webhook to the settings folder. A failed state goes by the error's kind and, for Io, by
 * the folders it was to make. Both share one folder check, which returns an empty text when it
 * finds nothing wrong, so the first text that is not empty is the answer.
 */
#include "shell/core/start_failure.h"

#include "state/secrets.h"
#include "state/settings_damage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <vector>

namespace pylo::shell {

namespace {

// The variable that moves a folder of ours, and its default, for the advice.
std::string base_variable_of(const ProjectPaths& paths, const std::filesystem::path& dir) {
    if (dir == paths.config_dir || dir == paths.secrets_dir) return "XDG_CONFIG_HOME (default ~/.config)";
    return "XDG_DATA_HOME (default ~/.local/share)";
}

bool too_long_for_the_system(const std::filesystem::path& p) {
    // PATH_MAX counts the closing NUL and NAME_MAX does not, hence >= here and > below. On Linux,
    // with 4096 and 255, a path of 4095 bytes still fits, and so does a name of 255.
    if (p.native().size() >= PATH_MAX) return true;
    for (const std::filesystem::path& part : p)
        if (part.native().size() > NAME_MAX) return true;
    return false;
}

// What is wrong with one folder of ours, or empty when nothing is.
std::string folder_fault(const ProjectPaths& paths, const std::filesystem::path& dir) {
    const std::string name = dir.string();
    // Comes before stat, which would fail on such a path with ENAMETOOLONG and end in the vaguer
    // "cannot be reached" advice.
    if (too_long_for_the_system(dir))
        return "The folder " + name + " has a path longer than this system allows (" +
               std::to_string(dir.native().size()) + " bytes; at most " + std::to_string(PATH_MAX - 1) +
               ", and " + std::to_string(NAME_MAX) + " for one name in it): set " + base_variable_of(paths, dir) +
               " to a shorter folder, then start again.";
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return "The folder " + name + " cannot be made: check that this user may write in " +
                   dir.parent_path().string() + " and that the disk has room, then start again.";
        // The walk goes upward because stat fails for everything below the file too. With
        // ~/.config a file and ~/.config/a/b wanted, ~/.config/a fails and ~/.config is the one
        // named. It stops at the root, whose parent is itself, and the general advice below then
        // applies.
        if (errno == ENOTDIR) {
            // A file stands where a folder above it goes.
            for (std::filesystem::path up = dir.parent_path(); !up.empty() && up != up.parent_path();
                 up = up.parent_path())
                if (::stat(up.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
                    return up.string() + " is a file, not a folder: move it away, then start again.";
        }
        return "The folder " + name + " cannot be reached: check the rights of the folders above it, then "
               "start again.";
    }
    if (!S_ISDIR(st.st_mode))
        return name + " is a file, not a folder: move it away (Pylo Desktop Client makes the folder), then "
               "start again.";
    // The execute right counts as well: without it the files in a folder cannot be opened, even
    // when the folder may be read and written.
    if (::access(dir.c_str(), R_OK | W_OK | X_OK) != 0)
        return "This user may not write in the folder " + name + ": give it back to this user (chown, chmod u+rwx), "
               "then start again.";
    return {};
}

} // namespace

SetupFailure describe_setup_failure(const ProjectPaths& paths, const AppError& error) {
    if (error.kind() == AppError::Kind::Shell)
        return {"Check that the AppIndicator library is installed (Debian: apt install "
                "libayatana-appindicator3-1), then start again.",
                std::nullopt};
    if (std::optional<AppError> damage = settings_file_damage(paths)) {
        std::filesystem::path copy = damaged_settings_copy(paths);
        // The braces are evaluated left to right, so copy is read for the text before it is moved
        // into the second member.
        return {"The settings file " + paths.config_file.string() + " cannot be read as settings (" +
                    damage->display() + "). Start with the default settings and keep the damaged file as " +
                    copy.string() + ", or quit, then mend the file or move it away and start again.",
                std::move(copy)};
    }
    // The settings read; the load also reads whether a webhook is stored, then saves its repairs.
    if (Result<bool> webhook = secret_stored(paths, SecretKind::DiscordWebhook); !webhook.ok())
        return {"The saved Discord webhook " + secret_file(paths, SecretKind::DiscordWebhook).string() +
                    " cannot be read (" + webhook.error().display() +
                    "): move that file away (the webhook is then entered again in the settings), then start again.",
                std::nullopt};
    if (std::string fault = folder_fault(paths, paths.config_dir); !fault.empty()) return {std::move(fault), std::nullopt};
    // Reached when looking finds nothing wrong, as with a full disk, which stat and access do not
    // show.
    return {"The settings could not be saved in " + paths.config_dir.string() +
                ": check that this user may write there and that the disk has room, then start again.",
            std::nullopt};
}

std::string setup_failure_advice(const ProjectPaths& paths, const AppError& error) {
    return describe_setup_failure(paths, error).advice;
}

std::string state_failure_advice(const AppError& error, const std::optional<ProjectPaths>& intended) {
    switch (error.kind()) {
    case AppError::Kind::Config:
        return "Set HOME (or XDG_CONFIG_HOME and XDG_DATA_HOME) to folders of this user, then start again.";
    case AppError::Kind::Io:
        if (intended) {
            // In the order the state makes them: the first at fault is the one that failed.
            for (const auto* dir : {&intended->config_dir, &intended->data_dir, &intended->bin_dir,
                                    &intended->logs_dir, &intended->secrets_dir})
                if (std::string fault = folder_fault(*intended, *dir); !fault.empty()) return fault;
        }
        // Covers both an unknown set of folders and folders that show no fault when looked at, for
        // instance on a full disk.
        return "Check that this user may create and write folders under XDG_CONFIG_HOME and XDG_DATA_HOME "
               "(default ~/.config and ~/.local/share) and that the disk has room, then start again.";
    case AppError::Kind::Http:
        return "Check that libcurl is installed (Debian: apt install libcurl4), then start again.";
    default:
        // The text refers to a line above it, so the error itself has to be shown first.
        return "Start again; if it fails the same way, report the line above.";
    }
}

} // namespace pylo::shell
