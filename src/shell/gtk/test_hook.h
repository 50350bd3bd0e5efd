#pragma once
// A hook for the program's end-to-end test. It exists only in the test build of the program
// (`pylo_e2e`, compiled with PYLO_PAGE_TEST_HOOK); in the released program it does nothing.
//
// In the test build, only when the environment variable PYLO_TEST_PAGE_SCRIPT names a readable
// file: once a page (the first, or one made again after the last was released) has loaded for the
// first time, the file's text runs in the page as the body of an async function, with `pyloPage`
// the page's number (1 for the first page of the run) (so it reaches the command bridge exactly as the web
// user interface does), and its outcome is written to standard output as one line, "PYLO_TEST_RESULT <json>"
// or "PYLO_TEST_ERROR <text>". Without the variable nothing happens. With PYLO_TEST_PAGE_SCRIPT_WHEN set to
// "committed" the text runs as soon as the page's document is there, without waiting for it to load (the
// start-up benchmark watches for the first page itself).

#include <chrono>
#include <optional>

namespace pylo::shell {

class WebWindow;

void run_test_hook_if_requested(WebWindow& window, int page_number);

// How long a page hidden to the tray lives on, when the test build is given one in milliseconds
// by PYLO_TEST_PAGE_RELEASE_MS; none in the released program.
std::optional<std::chrono::milliseconds> page_release_delay_for_tests();

} // namespace pylo::shell
