#pragma once
// The web user interface as built into this executable (a table generated at build time from
// ui/dist).

#include "shell/core/web_assets.h"

namespace pylo::shell {

WebAssetTable embedded_web_assets();

} // namespace pylo::shell
