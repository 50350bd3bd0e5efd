// The soak benchmark's short form (bench/soak runs the long one): after a warm-up, render jobs
// over the worker socket, osu!mania replays submitted and osu!taiko replays recorded as ignored
// each leave the main process's memory where it was, and its descriptors and threads.

#include "soak.h"

#include <gtest/gtest.h>

#include <iostream>

namespace pylo::testing {
namespace {

// What one event may leave behind after the warm-up. Over 60 events of a kind that is 480 KiB,
// well above the 100-300 KiB the allocator's slack moves a settled reading at the start of a
// phase, and far below what a snapshot kept per event costs (a leaked copy of the page's state
// text was 90-220 KiB per event).
constexpr double kMaxKibPerEvent = 8.0;
// JavaScriptCore's collector helpers and GLib's workers come and go (the end's count gives them
// time to end); none stays per event.
constexpr int kThreadSlack = 4;
constexpr int kDescriptorSlack = 2;

TEST(SoakEndToEnd, MemoryDescriptorsAndThreadsStayFlatOverJobsAndReplays) {
    SoakPlan plan;
    plan.progress = [](const std::string& line) { std::cout << line << std::endl; };
    const SoakFigures figures = run_soak(plan);
    const std::string text = describe(figures);
    std::cout << text;
    ASSERT_EQ(figures.phases.size(), 3u);
    for (const SoakPhase& phase : figures.phases)
        EXPECT_LT(phase.kib_per_event(), kMaxKibPerEvent) << phase.name << "\n" << text;
    EXPECT_LE(figures.end.descriptors, figures.warmed_up.descriptors + kDescriptorSlack) << text;
    EXPECT_LE(figures.end.threads, figures.warmed_up.threads + kThreadSlack) << text;
}

} // namespace
} // namespace pylo::testing
