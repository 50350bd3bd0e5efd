// What the benchmarks that start the real program share: the page script that answers once the
// interface has drawn its first page, a private home folder for the runs, the wait for the last
// run's single-instance name and the counts set in the environment. Links the end-to-end tests'
// support (pylo_e2e_support).
#pragma once

#include "e2e_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace pylo::bench {

// Waits for the interface's first page (drawn from the first snapshot), then answers. The page is
// watched for, not polled: the answer goes out as soon as the page is in the document, as the
// floor's page answers as soon as it has its reply.
inline constexpr const char* kReadyScript = R"(
const found = () => document.querySelector('#root .page') !== null;
if (!found())
  await new Promise((resolve) => {
    const seen = new MutationObserver(() => {
      if (found()) {
        seen.disconnect();
        resolve();
      }
    });
    seen.observe(document, { childList: true, subtree: true });
    setTimeout(() => {
      seen.disconnect();
      resolve();
    }, 4000);
  });
return found();
)";

// Whether the program's single-instance name is still owned on the session bus: a start while
// the previous run's name is not yet released would hand over to it and end.
inline bool instance_name_owned() {
    return pylo::testing::bus_name_has_owner(pylo::testing::kApplicationBusName);
}

// The runs' home folder, made once per process under /tmp with `prefix` in its name (kept across
// runs, as a user's is): a private `run` folder for XDG_RUNTIME_DIR and the ready script.
inline std::filesystem::path bench_home(const char* prefix) {
    static std::filesystem::path home = [prefix] {
        std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
        if (!mkdtemp(tmpl.data())) std::abort();
        std::filesystem::path h = tmpl;
        std::filesystem::create_directories(h / "run");
        std::filesystem::permissions(h / "run", std::filesystem::perms::owner_all);
        std::ofstream(h / "ready.js") << kReadyScript;
        return h;
    }();
    return home;
}

// The environment of one run: this one's without HOME, XDG_* and PYLO_*, with the folders under
// `home`, and for ours (`ours`) the page test hook's ready script, run once the page is committed:
// it watches for the first page itself and need not wait for the page's images (the floor's page
// has none).
inline std::vector<std::string> run_environment(const std::filesystem::path& home, bool ours) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.starts_with("HOME=") || entry.starts_with("XDG_") || entry.starts_with("PYLO_")) continue;
        env.push_back(entry);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
    env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    env.push_back("WEBKIT_DISABLE_DMABUF_RENDERER=1");
    if (ours) {
        env.push_back("PYLO_TEST_PAGE_SCRIPT=" + (home / "ready.js").string());
        env.push_back("PYLO_TEST_PAGE_SCRIPT_WHEN=committed");
    }
    return env;
}

// A positive count from the environment variable `name`, else `fallback`.
inline int count_from_env(const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int value = text ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

} // namespace pylo::bench
