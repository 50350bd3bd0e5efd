#pragma once
// The one error type of the program and the result type every fallible operation returns.
// Errors never travel as exceptions between subsystems: a failing step returns AppError,
// the caller passes it on with PYLO_TRY, and a command or background task finally shows or
// logs its display text.

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace pylo {

class AppError {
public:
    // Declaration order is part of the contract (it mirrors the kinds' table).
    enum class Kind : unsigned char {
        Io,
        Http,
        Json,
        Url,
        Zip,
        WebSocket,
        InvalidInput,
        Auth,
        Api,
        Config,
        Binary,
        Process,
        Shell,
    };

    // What a caller decides on when it must tell one failure from another. The text is for
    // people; a decision reads the kind and this code, never the text. Most errors carry None.
    enum class Code : unsigned char {
        None,
        Cancelled,    // stopped on purpose: an HTTP request's cancel (Http), a job's cancel (Process)
        HttpStatus,   // a response status the client did not accept; http_status() holds it
        Transport,    // an HTTP time-out, connection, send or receive failure
        NotMania,     // a replay of another game mode than osu!mania
        NeverStable,  // a replay file that never stopped changing on disk
        CacheWarming, // the beatmap cache is being filled; the replay is to be tried again
        // The desktop keyring that holds the secrets' key cannot give it now: nothing was read
        // or changed, nothing is lost. Locked; no Secret Service runs; no default collection;
        // the service does not answer (or failed).
        KeyringLocked,
        KeyringNotRunning,
        KeyringNoDefault,
        KeyringNotAnswering,
    };

    AppError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    // Wrapping kinds carry the facility's own text; message kinds a composed message.
    static AppError io(std::string m) { return {Kind::Io, std::move(m)}; }
    static AppError http(std::string m) { return {Kind::Http, std::move(m)}; }
    static AppError json(std::string m) { return {Kind::Json, std::move(m)}; }
    static AppError url(std::string m) { return {Kind::Url, std::move(m)}; }
    static AppError zip(std::string m) { return {Kind::Zip, std::move(m)}; }
    static AppError websocket(std::string m) { return {Kind::WebSocket, std::move(m)}; }
    static AppError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
    static AppError auth(std::string m) { return {Kind::Auth, std::move(m)}; }
    static AppError api(std::string m) { return {Kind::Api, std::move(m)}; }
    static AppError config(std::string m) { return {Kind::Config, std::move(m)}; }
    static AppError binary(std::string m) { return {Kind::Binary, std::move(m)}; }
    static AppError process(std::string m) { return {Kind::Process, std::move(m)}; }
    static AppError shell(std::string m) { return {Kind::Shell, std::move(m)}; }

    // The same error with a decision code (and, for HttpStatus, the status).
    AppError with_code(Code code, std::uint16_t http_status = 0) && {
        code_ = code;
        http_status_ = http_status;
        return std::move(*this);
    }
    AppError with_code(Code code, std::uint16_t http_status = 0) const& {
        return AppError(*this).with_code(code, http_status);
    }
    // The same error with the system's error number (errno) of the call that failed.
    AppError with_os_error(int os_error) && {
        os_error_ = os_error;
        return std::move(*this);
    }

    Kind kind() const { return kind_; }
    Code code() const { return code_; }
    bool has(Kind kind, Code code) const { return kind_ == kind && code_ == code; }
    // The response status of an HttpStatus error, 0 for any other.
    std::uint16_t http_status() const { return code_ == Code::HttpStatus ? http_status_ : 0; }
    // The system's error number (errno) of an Io error that a system call gave; 0 for every
    // other error, also an Io error whose cause is not a system call's number.
    int os_error() const { return os_error_; }
    // The payload: the message, or the wrapped facility's own text.
    const std::string& message() const { return message_; }
    bool is_wrapping() const { return !is_message_kind(kind_); }

    static bool is_message_kind(Kind k) { return k >= Kind::InvalidInput && k <= Kind::Process; }
    static std::string_view kind_name(Kind k);
    static std::string_view display_prefix(Kind k);

    // Prefix of the kind followed by the payload, nothing after it.
    std::string display() const { return std::string(display_prefix(kind_)) + message_; }
    // Kind name and the payload in parentheses; message kinds quote their message.
    std::string debug() const;

    // Two errors are equal when they say the same: kind and payload. The code is the
    // producer's classification of that same failure and takes no part.
    bool operator==(const AppError& other) const { return kind_ == other.kind_ && message_ == other.message_; }

private:
    Kind kind_;
    Code code_ = Code::None;
    std::uint16_t http_status_ = 0;
    int os_error_ = 0;
    std::string message_;
};

inline std::string_view AppError::kind_name(Kind k) {
    switch (k) {
    case Kind::Io: return "Io";
    case Kind::Http: return "Http";
    case Kind::Json: return "Json";
    case Kind::Url: return "Url";
    case Kind::Zip: return "Zip";
    case Kind::WebSocket: return "WebSocket";
    case Kind::InvalidInput: return "InvalidInput";
    case Kind::Auth: return "Auth";
    case Kind::Api: return "Api";
    case Kind::Config: return "Config";
    case Kind::Binary: return "Binary";
    case Kind::Process: return "Process";
    case Kind::Shell: return "Shell";
    }
    return "Unknown";
}

inline std::string_view AppError::display_prefix(Kind k) {
    switch (k) {
    case Kind::Io: return "I/O error: ";
    case Kind::Http: return "HTTP error: ";
    case Kind::Json: return "JSON error: ";
    case Kind::Url: return "URL error: ";
    case Kind::Zip: return "ZIP error: ";
    case Kind::WebSocket: return "WebSocket error: ";
    case Kind::InvalidInput: return "invalid input: ";
    case Kind::Auth: return "authentication error: ";
    case Kind::Api: return "API error: ";
    case Kind::Config: return "configuration error: ";
    case Kind::Binary: return "binary error: ";
    case Kind::Process: return "process error: ";
    case Kind::Shell: return "desktop shell error: ";
    }
    return "";
}

inline std::string AppError::debug() const {
    std::string out(kind_name(kind_));
    out += '(';
    if (is_message_kind(kind_)) {
        out += '"';
        for (char c : message_) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    } else {
        out += message_;
    }
    out += ')';
    return out;
}

// Result<T>: either a value or an AppError. [[nodiscard]] so that a failure is never dropped
// by accident; drop one on purpose with `(void)`.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(AppError error) : v_(std::in_place_index<1>, std::move(error)) {}
    template <typename U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                 !std::is_same_v<std::decay_t<U>, AppError> && !std::is_same_v<std::decay_t<U>, Result>)
    Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const AppError& error() const& { assert(!ok()); return std::get<1>(v_); }
    AppError&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, AppError> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(AppError error) : e_(std::move(error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    void value() const { assert(ok()); }

    const AppError& error() const& { assert(!ok()); return *e_; }
    AppError&& error() && { assert(!ok()); return std::move(*e_); }

private:
    std::optional<AppError> e_;
};

using Status = Result<void>;

inline Status ok() { return {}; }

} // namespace pylo

// Early return on failure. PYLO_TRY(expr) for Result<void>; PYLO_TRY_ASSIGN(var, expr) binds
// the value of a Result<T> to a new variable. In a coroutine use the CO_ variants.
#define PYLO_CAT_(a, b) a##b
#define PYLO_CAT(a, b) PYLO_CAT_(a, b)

#define PYLO_TRY(expr)                                                                             \
    do {                                                                                           \
        auto&& pylo_try_r_ = (expr);                                                               \
        if (!pylo_try_r_.ok()) return std::move(pylo_try_r_).error();                              \
    } while (0)

#define PYLO_TRY_ASSIGN_IMPL_(tmp, var, expr)                                                      \
    auto tmp = (expr);                                                                             \
    if (!tmp.ok()) return std::move(tmp).error();                                                 \
    var = std::move(tmp).value()

#define PYLO_TRY_ASSIGN(var, expr) PYLO_TRY_ASSIGN_IMPL_(PYLO_CAT(pylo_try_, __LINE__), var, expr)

#define PYLO_CO_TRY(expr)                                                                          \
    do {                                                                                           \
        auto&& pylo_try_r_ = (expr);                                                               \
        if (!pylo_try_r_.ok()) co_return std::move(pylo_try_r_).error();                           \
    } while (0)

#define PYLO_CO_TRY_ASSIGN_IMPL_(tmp, var, expr)                                                   \
    auto tmp = (expr);                                                                             \
    if (!tmp.ok()) co_return std::move(tmp).error();                                              \
    var = std::move(tmp).value()

#define PYLO_CO_TRY_ASSIGN(var, expr) PYLO_CO_TRY_ASSIGN_IMPL_(PYLO_CAT(pylo_try_, __LINE__), var, expr)
