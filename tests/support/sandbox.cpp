/*
 * Gives one test a temporary folder of its own and points the per-user environment variables into
 * it. Changes to the environment go through set_env, which keeps a variable's first old value in
 * saved_; the destructor puts those values back and then deletes the folder.
 */
#include "support/sandbox.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pylo::testing {

Sandbox::Sandbox() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pylo-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in tmpl, so root_ can be taken from it only
    // afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    std::filesystem::create_directories(home());
    set_env("HOME", home().string());
    set_env("XDG_CONFIG_HOME", std::nullopt);
    set_env("XDG_DATA_HOME", std::nullopt);
    set_env("APPDATA", std::nullopt);
    set_env("LOCALAPPDATA", std::nullopt);
    set_env("WINEPREFIX", std::nullopt);
}

Sandbox::~Sandbox() {
    for (const auto& [name, value] : saved_) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
    std::error_code ec;
    // Without owner rights on the root, remove_all could not empty it. The error codes keep the
    // destructor from throwing.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
}

void Sandbox::set_env(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change saves the old value: after PATH is set twice, the value from before
    // the sandbox is still the one restored.
    if (!saved_.count(name)) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace pylo::testing
