#include "auth_fixture.h"

#include "state/ordered_writer.h"

#include <chrono>

namespace pylo::testing {

std::string jwt_expiring_in(std::int64_t seconds_from_now) {
    const auto now = static_cast<std::int64_t>(unix_now_seconds());
    return jwt_with_payload(R"({"sub":"u","exp":)" + std::to_string(now + seconds_from_now) + "}");
}

void AuthTest::store_account(std::string id, std::string name, std::string role) {
    change_config([&](AppConfig& c) {
        c.user_id = id;
        c.username = name;
        c.user_role = role;
    });
}

std::string AuthTest::log_file() {
    app->state().writer().drain();
    std::error_code ec;
    const auto file = app->state().paths.logs_dir / "latest.log";
    if (!std::filesystem::exists(file, ec)) return {};
    return read_file(file);
}

} // namespace pylo::testing
