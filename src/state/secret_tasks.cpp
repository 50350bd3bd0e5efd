#include "state/secret_tasks.h"

#include "platform/runtime.h"

namespace pylo {

boost::asio::awaitable<Result<std::optional<std::string>>> read_secret_async(AppHandle& app, SecretKind kind) {
    co_return co_await run_blocking([&app, kind] { return read_secret(app.state(), kind); });
}

boost::asio::awaitable<Status> write_secret_async(AppHandle& app, SecretKind kind, std::string value) {
    co_return co_await run_blocking([&app, kind, &value] { return write_secret(app.state(), kind, value); });
}

} // namespace pylo
