#pragma once
// The service the program talks to under its end-to-end tests. PYLO_TEST_SERVICE_ORIGIN names a
// local HTTPS origin ("https://127.0.0.1:PORT") whose "/api/v1" then stands in for the service,
// and PYLO_TEST_SERVICE_CA_FILE the PEM certificate that signed it, trusted beside the
// system's. Only a loopback origin is taken, so the variables can never send the program's
// traffic, or its tokens, off the machine; anything else keeps the built-in service (with a
// line on standard error). PYLO_TEST_WINE_PREFIX names a Wine prefix to run Windows programs in
// instead of the data folder's own (the tests share one). PYLO_TEST_KEYRING_DECLINE_MS stands in for
// the user at the keyring's prompts: each is declined after that many milliseconds, with a
// "PYLO_TEST_PROMPT declined" line on standard output. Only the test build (`pylo_e2e`) reads them; the
// released program always talks to the built-in service.

#include "state/managed_state.h"

namespace pylo::shell {

ManagedStateOptions state_options_for_test_service();

} // namespace pylo::shell
