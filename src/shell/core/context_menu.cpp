/*
 * Decides which entries of the page's context menu stay, judged by where the menu was opened.
 */
#include "shell/core/context_menu.h"

namespace pylo::shell {

bool keep_context_action(ContextAction action, ContextTarget target) {
    switch (action) {
    case ContextAction::Cut:
    case ContextAction::Paste:
        return target.editable;
    case ContextAction::Copy:
        return target.editable || target.selection;
    case ContextAction::Other:
        return false;
    }
    // Reached only by a value outside the enumeration.
    return false;
}

std::vector<ContextAction> filter_context_menu(const std::vector<ContextAction>& actions,
                                               ContextTarget target) {
    std::vector<ContextAction> kept;
    // Over selected text outside a text field, {Cut, Copy, Paste, Other} becomes {Copy}.
    for (ContextAction a : actions)
        if (keep_context_action(a, target)) kept.push_back(a);
    return kept;
}

} // namespace pylo::shell
