/*
 * Adapts the runtime to the TaskRunner interface: the adapter owns the runtime and passes each
 * spawned task to its executor.
 */
#include "shell/gtk/task_runner.h"

#include "platform/runtime.h"

namespace pylo::shell {

namespace {

class RuntimeTasks : public TaskRunner {
  public:
    explicit RuntimeTasks(std::unique_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}
    void spawn(std::function<boost::asio::awaitable<void>()> task) override {
        // The qualification is needed: a plain spawn would find this member function instead of
        // the namespace's.
        pylo::spawn(runtime_->executor(), task());
    }

  private:
    std::unique_ptr<Runtime> runtime_;
};

} // namespace

Result<std::unique_ptr<TaskRunner>> start_runtime_tasks() {
    PYLO_TRY_ASSIGN(std::unique_ptr<Runtime> runtime, Runtime::create());
    return std::unique_ptr<TaskRunner>(std::make_unique<RuntimeTasks>(std::move(runtime)));
}

} // namespace pylo::shell
