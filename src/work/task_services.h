#pragma once
// What a task of work/ (the benchmark, a render job) may touch of the program, instead of the
// whole AppHandle: a reader of a function that takes these services sees what it may reach and
// which of it may block. Each task adds its own to the shared ones (BenchmarkServices,
// JobServices).
//
// A small handle: it refers to the program's AppHandle, which outlives every task, and is
// copied freely (coroutines take it by value). It converts from the handle, so a task's entry
// builds it where the command or the worker hands over its AppHandle; tests pass theirs.
//
// Thread rules: every member may be called from any thread, io threads included; none blocks
// the caller unless it says so. The awaitable members run their blocking part on the blocking
// pool (run_blocking) and resume on the awaiting task's executor. Nothing may be called while
// holding the runtime lock.

#include "base/error.h"
#include "records/app_config.h"
#include "records/endpoints.h"
#include "state/paths.h"
#include "tools/render_platform.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string_view>
#include <type_traits>

namespace pylo {

class AppHandle;
class HttpClient;

class TaskServices {
  public:
    TaskServices(AppHandle& app) : app_(&app) {}

    // One line of the program's log (push_log: stored, written and sent later). Never fails,
    // never blocks.
    void log(std::string_view message) const;

    // The program's HTTP client (its own contract: platform/http_client.h).
    HttpClient& http() const;

    // This PC's folders and the service's fixed addresses. Fixed for the program's run.
    const ProjectPaths& paths() const;
    const ServiceEndpoints& endpoints() const;

    // The settings as stored now (file work on the blocking pool). Errors: the store's.
    boost::asio::awaitable<Result<AppConfig>> load_settings() const;

    // Makes the start of one renderer run ready (through Wine: the prefix made and its server
    // held; may log and take seconds the first time). See RendererLaunch::prepare.
    boost::asio::awaitable<Result<RendererLaunch>>
    prepare_renderer_launch(std::filesystem::path renderer) const;

  protected:
    AppHandle& app() const { return *app_; }

  private:
    AppHandle* app_;
};

// Passed by value into coroutines, also as a temporary converted from a handle: a destructor
// would meet GCC 12's double destruction of temporaries in co_await expressions.
static_assert(std::is_trivially_destructible_v<TaskServices>);

} // namespace pylo
