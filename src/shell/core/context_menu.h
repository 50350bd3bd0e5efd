#pragma once
// What the page's context menu offers: only the editing actions, and only where they apply.
// Navigation (Back, Forward, Reload) is never offered: Reload would reset the interface and lose
// unsaved edits.

#include <vector>

namespace pylo::shell {

enum class ContextAction : unsigned char { Cut, Copy, Paste, Other };

// Where the menu was asked for.
struct ContextTarget {
    bool editable = false;  // a text field
    bool selection = false; // over selected text
};

// Whether `action` stays in the menu at `target`: cut, copy and paste in text fields; copy over a
// selection elsewhere; nothing else.
bool keep_context_action(ContextAction action, ContextTarget target);

// The kept ones of `actions`, in their order.
std::vector<ContextAction> filter_context_menu(const std::vector<ContextAction>& actions,
                                               ContextTarget target);

} // namespace pylo::shell
