#pragma once
// The signals that ask the program to end: a session's end or `kill` (SIGTERM), Ctrl-C (SIGINT)
// and a closed terminal (SIGHUP). The first one takes the normal quit; once a quit is under way,
// a further one ends the program at once. A signal the program was started with ignored (`nohup`)
// stays ignored throughout.

namespace pylo::shell {

// Has `end` called on the GTK thread, from the event loop, at the first SIGTERM, SIGINT or SIGHUP
// (GLib's handler only marks the signal). `end` may return (the quit then goes on from the event
// loop); the handler is gone once it ran. Call once, on the GTK thread,
// before other threads start.
void on_end_signals(void (*end)());

// From the start of a quit on: a further SIGTERM, SIGINT or SIGHUP ends the program at once, from
// a thread of its own: the child process groups end, Wine's servers are ended in haste, then the
// process ends by that signal. A quit that reaches its exit meanwhile leaves the exit to it
// (exit_process). Idempotent; GTK thread. When the thread cannot start, the quit goes on as it is.
void end_at_once_on_another_signal();

// Ends the process with `code` (_exit), unless a further signal has begun to end it: this thread
// then waits for that end. Any thread.
[[noreturn]] void exit_process(int code);

} // namespace pylo::shell
