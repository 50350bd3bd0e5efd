/*
 * Defines remove, unlink, rename and mkdir for the whole test program. Each one notes its path
 * when called on an io thread, then passes the call on to the next definition of that name. The
 * noted paths form one list for the process, behind a mutex, and only grow.
 */
#include "support/io_thread_file_calls.h"

#include "platform/runtime.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace pylo::testing {

namespace {

// A local static is built on first use, so a hook works even when called during static
// initialisation.
std::mutex& noted_mutex() {
    static std::mutex m;
    return m;
}

std::vector<std::string>& noted() {
    static std::vector<std::string> paths;
    return paths;
}

void note(const char* path) {
    if (!path || !Runtime::on_io_thread()) return;
    std::lock_guard lock(noted_mutex());
    noted().emplace_back(path);
}

template <typename F> F real(const char* name) {
    // RTLD_NEXT skips the definitions below; calling them by name would recurse.
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

} // namespace

std::vector<std::string> file_changes_on_io_threads(const std::filesystem::path& folder) {
    // The slash keeps /tmp/ab out of the results for /tmp/a, and the folder itself too.
    const std::string prefix = folder.string() + "/";
    std::lock_guard lock(noted_mutex());
    std::vector<std::string> under;
    for (const std::string& p : noted())
        if (p.starts_with(prefix)) under.push_back(p);
    return under;
}

} // namespace pylo::testing

extern "C" {

int remove(const char* path) noexcept {
    static const auto next = pylo::testing::real<int (*)(const char*)>("remove");
    // Noted before the call, so that errno stays as the call leaves it; failed attempts are noted
    // as well.
    pylo::testing::note(path);
    return next(path);
}

int unlink(const char* path) noexcept {
    static const auto next = pylo::testing::real<int (*)(const char*)>("unlink");
    pylo::testing::note(path);
    return next(path);
}

int rename(const char* from, const char* to) noexcept {
    static const auto next = pylo::testing::real<int (*)(const char*, const char*)>("rename");
    pylo::testing::note(from);
    return next(from, to);
}

int mkdir(const char* path, mode_t mode) noexcept {
    static const auto next = pylo::testing::real<int (*)(const char*, mode_t)>("mkdir");
    pylo::testing::note(path);
    return next(path, mode);
}

} // extern "C"
