#include "shell/core/context_menu.h"

#include <gtest/gtest.h>

namespace pylo::shell {
namespace {

using A = ContextAction;

// The menu WebKit offers, roughly: navigation, editing, and the rest (spelling, inspect, ...).
const std::vector<A> kOffered = {A::Other, A::Other, A::Other, A::Cut, A::Copy, A::Paste, A::Other};

TEST(ContextMenu, OnlyEditingActionsWhereTheyApply) {
    EXPECT_EQ(filter_context_menu(kOffered, {.editable = true, .selection = false}),
              (std::vector<A>{A::Cut, A::Copy, A::Paste}));
    EXPECT_EQ(filter_context_menu(kOffered, {.editable = true, .selection = true}),
              (std::vector<A>{A::Cut, A::Copy, A::Paste}));
    // Selected text outside a field can be copied, not cut or replaced.
    EXPECT_EQ(filter_context_menu(kOffered, {.editable = false, .selection = true}),
              (std::vector<A>{A::Copy}));
    // Anywhere else there is no menu at all: Back, Forward and Reload are never offered.
    EXPECT_TRUE(filter_context_menu(kOffered, {}).empty());
}

} // namespace
} // namespace pylo::shell
