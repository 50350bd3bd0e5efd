// Start to the first command answered (the state snapshot of a signed-in user) with the secrets'
// key in the desktop's keyring, whose one D-Bus read comes first, against the same start with the
// key file: the state made, its protection opened and the snapshot built, as the program does at
// start. Both run in the same process, round by round, on a real GNOME Keyring; without one the
// benchmark runs itself again under tests/state/with_keyring.sh. Prints the ratio last.

#include "paired.h"

#include "platform/protect.h"
#include "state/config_store.h"
#include "state/secrets.h"
#include "state/snapshot.h"
#include "support/recording_app.h"
#include "support/sandbox.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace pylo;
using Clock = std::chrono::steady_clock;

// Sets an environment variable until it goes.
class EnvSetting {
  public:
    EnvSetting(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~EnvSetting() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    EnvSetting(const EnvSetting&) = delete;
    EnvSetting& operator=(const EnvSetting&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

struct Shared {
    testing::Sandbox keyring_home;
    testing::Sandbox key_file_home;
};
std::unique_ptr<Shared> g;

ManagedStateOptions options_under(testing::Sandbox& box) {
    ManagedStateOptions options;
    options.paths = project_paths_under(box.path("home/.config"), box.path("home/.local/share"));
    return options;
}

void sign_in(testing::Sandbox& box) {
    testing::RecordingApp app(box, options_under(box), testing::DefaultProbes::None);
    for (SecretKind kind : {SecretKind::ApiToken, SecretKind::RefreshToken})
        if (!write_secret(app.state(), kind, "bench-token").ok()) throw std::runtime_error("cannot store a secret");
    auto signed_in = modify_config(app.state(), [](AppConfig& config) -> Status {
        config.user_id = "bench-user";
        return ok();
    });
    if (!signed_in.ok()) throw std::runtime_error(signed_in.error().display());
}

// One start: the state, its protection, the first snapshot; the state's end is not timed.
void start(benchmark::State& state, testing::Sandbox& box, platform::ProtectionKeyPlace expected) {
    for (auto _ : state) {
        const Clock::time_point begin = Clock::now();
        testing::RecordingApp app(box, options_under(box), testing::DefaultProbes::None);
        const platform::ProtectionKeyPlace place = app.state().paths.protection->open();
        Result<AppState> snapshot = build_app_state(app);
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        if (place != expected || !snapshot.ok() || !snapshot->runtime.is_authenticated) {
            state.SkipWithError("the start did not find the signed-in user's secrets");
            return;
        }
        state.SetIterationTime(seconds);
    }
}

void with_keyring(benchmark::State& state) { start(state, g->keyring_home, platform::ProtectionKeyPlace::Keyring); }

void with_key_file(benchmark::State& state) {
    EnvSetting no_bus("DBUS_SESSION_BUS_ADDRESS", "");
    start(state, g->key_file_home, platform::ProtectionKeyPlace::KeyFile);
}

} // namespace

int main(int argc, char** argv) {
    if (!std::getenv("PYLO_TEST_KEYRING")) {
        std::vector<std::string> args = {"sh", PYLO_SOURCE_DIR "/tests/state/with_keyring.sh"};
        args.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        std::vector<char*> argp;
        for (auto& a : args) argp.push_back(a.data());
        argp.push_back(nullptr);
        ::execv("/bin/sh", argp.data());
        std::perror("cannot run tests/state/with_keyring.sh");
        return 1;
    }
    pylo_bench::PairedBenchmark spec;
    spec.label = "Start to the first command answered, signed in";
    spec.peer_name = "the key file";
    spec.target = "<= 1.5x";
    spec.prepare = [] {
        g = std::make_unique<Shared>();
        sign_in(g->keyring_home);
        EnvSetting no_bus("DBUS_SESSION_BUS_ADDRESS", "");
        sign_in(g->key_file_home);
    };
    spec.ours = with_keyring;
    spec.peer = with_key_file;
    const int rc = pylo_bench::run_paired(argc, argv, spec, "SecretKeyStart");
    g.reset();
    return rc;
}
