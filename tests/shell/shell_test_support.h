#pragma once
// Small helpers shared by the shell's tests.

#include "platform/runtime.h"
#include "shell/core/command_table.h"
#include "support/sandbox.h"

#include <filesystem>
#include <future>
#include <memory>
#include <string>

namespace pylo::shell::test {

// Runs tasks on a real runtime.
class RuntimeTasks : public TaskRunner {
  public:
    RuntimeTasks() : runtime_(Runtime::create().value()) {}
    void spawn(std::function<boost::asio::awaitable<void>()> task) override {
        pylo::spawn(runtime_->executor(), task());
    }
    Runtime& runtime() { return *runtime_; }

  private:
    std::unique_ptr<Runtime> runtime_;
};

// A stand-in for a desktop program on PATH: a shell script that records its arguments, one a
// line, in `<name>.args` beside it (written aside, then renamed: a test that sees the file may
// read it), prints `output` and exits with `exit_code`.
inline std::filesystem::path install_fake_program(testing::Sandbox& box, const std::string& name,
                                                  const std::string& output = "", int exit_code = 0) {
    std::filesystem::path bin = box.path("bin");
    std::filesystem::create_directories(bin);
    std::filesystem::path program = bin / name;
    testing::write_file(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.part\"\n"
                                 "mv -f \"$0.args.part\" \"$0.args\"\n"
                                 "printf '%s' '" +
                                     output + "'\nexit " + std::to_string(exit_code) + "\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    box.set_env("PATH", bin.string() + ":/usr/bin:/bin");
    return program;
}

} // namespace pylo::shell::test
