#include "shell/gtk/end_signals.h"

#include "platform/process.h"
#include "platform/windows_programs.h"

#include <glib-unix.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <system_error>
#include <thread>

namespace pylo::shell {

namespace {

constexpr std::array<int, 3> kEndSignals = {SIGTERM, SIGINT, SIGHUP};

// Set on the GTK thread before other threads start (on_end_signals), read only after.
std::array<bool, kEndSignals.size()> g_watched{}; // not ignored at start
void (*g_end)() = nullptr;

// What the signal handler touches: lock-free atomics and write(2) only.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> g_wake_write{-1}; // the end thread's pipe
std::atomic<int> g_again{0};       // the further signal, once one came

bool ignored_at_start(int sig) {
    struct sigaction current {};
    return ::sigaction(sig, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
           current.sa_handler == SIG_IGN;
}

void on_signal_again(int sig) {
    const int saved_errno = errno;
    int none = 0;
    if (g_again.compare_exchange_strong(none, sig)) {
        const char byte = 0;
        (void)!::write(g_wake_write.load(), &byte, 1);
    }
    errno = saved_errno;
}

// The end thread: once a further signal came, what must not outlive the program ends, then the
// process ends by that signal, as if the program had not handled it.
void end_when_asked_again(int read_end) {
    char byte = 0;
    while (::read(read_end, &byte, 1) < 0 && errno == EINTR) {
    }
    const int sig = g_again.load();
    if (sig == 0) return;
    platform::end_child_process_groups();
    platform::end_wine_servers_at_once();
    std::fflush(stdout);
    std::fflush(stderr);
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    sigemptyset(&by_default.sa_mask);
    ::sigaction(sig, &by_default, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

} // namespace

void on_end_signals(void (*end)()) {
    g_end = end;
    for (std::size_t i = 0; i < kEndSignals.size(); ++i) {
        // g_unix_signal_add would replace an ignored disposition with GLib's handler.
        if (ignored_at_start(kEndSignals[i])) continue;
        g_watched[i] = true;
        g_unix_signal_add(
            kEndSignals[i],
            +[](gpointer) -> gboolean {
                g_end();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    }
}

void end_at_once_on_another_signal() {
    static bool armed = false;
    if (armed) return;
    armed = true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    try {
        std::thread([read_end = fds[0]] { end_when_asked_again(read_end); }).detach();
    } catch (const std::system_error&) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    g_wake_write.store(fds[1]);
    // In place of GLib's handlers, whose marks the event loop would no longer read.
    struct sigaction again {};
    again.sa_handler = &on_signal_again;
    sigemptyset(&again.sa_mask);
    for (const int sig : kEndSignals)
        sigaddset(&again.sa_mask, sig);
    again.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kEndSignals.size(); ++i) {
        if (g_watched[i]) ::sigaction(kEndSignals[i], &again, nullptr);
    }
}

[[noreturn]] void exit_process(int code) {
    if (g_again.load() != 0) {
        for (;;)
            ::pause();
    }
    ::_exit(code);
}

} // namespace pylo::shell
