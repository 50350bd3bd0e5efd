#pragma once
// A fresh temporary folder per test, with HOME and the XDG folders pointed into it so that the
// program's per-user folders land there. Restores the environment when it goes.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace pylo::testing {

class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path path(const std::string& relative) const { return root_ / relative; }

    // Sets an environment variable for the sandbox's lifetime (nullopt unsets it).
    void set_env(const std::string& name, const std::optional<std::string>& value);

private:
    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view bytes);

} // namespace pylo::testing
