#include "work/benchmark/test_render.h"

#include "platform/runtime.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace pylo {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Holds its files, says so, and never ends by itself.
asio::awaitable<void> hold_files_forever(std::vector<stdfs::path> paths, std::atomic<bool>& holding) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    RemovedFiles files(detail::blocking_executor_for(ex), std::move(paths));
    holding = true;
    co_await sleep_for(24h);
}

// A task still suspended when the Runtime ends goes with it, after its blocking pool: its files go
// too, without the pool (the sanitizer build saw the post to the pool that was gone).
TEST(RemovedFiles, ATaskStillWaitingWhenTheRuntimeEndsLeavesNoFiles) {
    testing::Sandbox box;
    const stdfs::path file = box.path("replay.osr");
    const stdfs::path folder = box.path("work-folder");
    testing::write_file(file, "replay");
    testing::write_file(folder / "inner" / "out.mp4", "video");

    auto made = Runtime::create(2, 2);
    ASSERT_TRUE(made.ok()) << made.error().display();
    std::unique_ptr<Runtime> runtime = std::move(made).value();
    std::atomic<bool> holding{false};
    std::vector<stdfs::path> held{file, folder}; // named: no temporary in a coroutine call (GCC 12)
    spawn(runtime->executor(), hold_files_forever(std::move(held), holding));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!holding && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(holding);

    runtime.reset();
    EXPECT_FALSE(stdfs::exists(file));
    EXPECT_FALSE(stdfs::exists(folder));
}

} // namespace
} // namespace pylo
