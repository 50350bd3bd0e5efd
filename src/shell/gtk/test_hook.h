#pragma once
// A hook for the program's end-to-end test, inert in normal use.
//
// Only when the environment variable PYLO_TEST_PAGE_SCRIPT names a readable file: once the page
// has loaded for the first time, the file's text runs in the page as the body of an async
// function (so it reaches the command bridge exactly as the web user interface does), and its
// outcome is written to standard output as one line, "PYLO_TEST_RESULT <json>" or
// "PYLO_TEST_ERROR <text>". Without the variable nothing happens. Whoever can set the program's
// environment can already run code in it, so the hook grants nothing new; it is still kept to
// this one variable, read once.

namespace pylo::shell {

class WebWindow;

void run_test_hook_if_requested(WebWindow& window);

} // namespace pylo::shell
