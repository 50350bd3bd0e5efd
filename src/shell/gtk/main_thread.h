#pragma once
// Carrying work over to the GTK thread, the only thread that may touch GTK or WebKit.

#include <functional>

namespace pylo::shell {

// Queues `fn` to run on the GTK main loop's thread. Any thread, also the GTK thread itself: the
// call never runs `fn` at once, so work posted from one thread runs in the order it was posted
// and never inside the caller's own GTK callback.
void post_to_main(std::function<void()> fn);

// As post_to_main, but `fn` waits until the loop has nothing more urgent to do: after WebKit's
// own work (its processes' messages, its timers) and the window's redraws.
void post_to_main_when_idle(std::function<void()> fn);

} // namespace pylo::shell
