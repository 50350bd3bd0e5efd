#pragma once
// The command table of the web user interface: every command name the page may call, how it
// runs (inside the handler on the UI thread, started there and answered later on it, or as a task
// of the asynchronous runtime), how its page arguments are read, and the reply envelope the page
// receives.
//
// The page's call carries a name and a JSON object of arguments; exactly one reply goes back:
//   {"ok":true,"value":<result>}        the body's result (null for none)
//   {"ok":false,"error":"<text>","kind":"<kind>","code":"<code>","message":"<message>"}
//                                        an AppError's display text with its kind and, when it has
//                                        one, its code (AppError::kind_name, the Code's name), so
//                                        that the page decides on them and never on the text, and
//                                        its message without the kind's prefix, for a page's
//                                        sentence of its own ("Not saved: {message}");
//   {"ok":false,"error":"<text>"}       the table's own text for an unknown name or a page
//                                        argument that does not read, or a body's exception
//
// A failed call of a command the user starts (an action) is also a log line, "{what failed}:
// {the reply's error text}", written before the page gets the reply, so that the page's refresh
// after it already shows the line. The page's own reads, which it repeats after every action,
// leave none: their failures show where the page shows their data.

#include "records/json.h"
#include "base/error.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pylo {
class AppHandle;
}

namespace pylo::shell {

// What one call ends with: a value, or the text the page shows.
struct CommandReply {
    std::optional<json::Value> value; // set on success
    std::string error;                // the display text on failure
    // The AppError's own message behind `error`, without its kind's prefix: the form a page puts
    // in a sentence of its own. Empty for the table's own texts.
    std::string error_message;
    // The AppError's kind and code behind `error`; none for the table's own texts.
    std::optional<AppError::Kind> error_kind;
    AppError::Code error_code = AppError::Code::None;

    static CommandReply success(json::Value v) {
        CommandReply reply;
        reply.value = std::move(v);
        return reply;
    }
    static CommandReply failure(std::string text) {
        CommandReply reply;
        reply.error = std::move(text);
        return reply;
    }
    static CommandReply failure(const AppError& error) {
        CommandReply reply;
        reply.error = error.display();
        reply.error_message = error.message();
        reply.error_kind = error.kind();
        reply.error_code = error.code();
        return reply;
    }
    // A body's outcome: its value, or its AppError's display text.
    static CommandReply from(Result<json::Value> result);
    static CommandReply from(Status status); // null on success

    bool ok() const { return value.has_value(); }
};

// The JSON text of the reply envelope.
std::string envelope_text(const CommandReply& reply);

// The rejection of a name the table does not hold: "Command {name} not found".
std::string command_not_found_text(std::string_view name);

// Reads page argument `key` of `command` from the argument object into `out` with the JSON
// layer's reader for T; none on success, else the rejection text:
//   "invalid args `{key}` for command `{command}`: command {command} missing required key {key}"
//   "invalid args `{key}` for command `{command}`: {reader's text}"
template <typename T>
std::optional<std::string> read_page_argument(const json::Value& args, std::string_view command,
                                              std::string_view key, T& out);

std::string argument_error_text(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_argument_text(std::string_view command, std::string_view key);

// Hands a task to the asynchronous runtime; it runs concurrently with the UI thread. Any thread.
class TaskRunner {
  public:
    virtual ~TaskRunner() = default;
    virtual void spawn(std::function<boost::asio::awaitable<void>()> task) = 0;
};

// Called exactly once per handled call: on the UI thread for UI-thread commands, on a runtime
// thread for tasks (the shell then carries the reply over to the page's thread).
using ReplyFn = std::function<void(CommandReply)>;

// A UI-thread body: runs inside the handler and gives its reply before the handler returns.
using SyncBody = std::function<CommandReply(AppHandle& app, const json::Value& args)>;
// A UI-thread body that answers later: it starts its work (a dialog, say) and returns; it calls
// `reply` exactly once, on the UI thread, when the work ends. It must not wait for the user.
using LaterBody = std::function<void(AppHandle& app, const json::Value& args, ReplyFn reply)>;
// A task body: awaited on the runtime; the reply goes when it ends.
using TaskBody = std::function<boost::asio::awaitable<CommandReply>(AppHandle& app, json::Value args)>;

enum class Dispatch : unsigned char { Handled, NotHandled };

class CommandTable {
  public:
    // `failure_line` starts the log line of a failed call ("Login failed"); empty for a
    // command whose failures are not logged here (a read of the page, or a body that logs its own
    // failure and answers with a value).
    void add_sync(std::string name, SyncBody body, std::string failure_line = {});
    void add_task(std::string name, TaskBody body, std::string failure_line = {});
    void add_later(std::string name, LaterBody body, std::string failure_line = {});
    bool contains(std::string_view name) const;
    std::size_t size() const { return entries_.size(); }

    // Looks `name` up exactly and case-sensitively. NotHandled for an unknown name, and nothing
    // else happens (the caller rejects with command_not_found_text). Otherwise a UI-thread body
    // runs at once and replies; a later body starts at once and replies when its work ends; a task
    // body is handed to `tasks` and the call returns at once.
    // A body that throws (a poisoned runtime lock) replies with the exception's text. A failed
    // reply of a command with a failure line is logged first (push_log; a log that cannot be
    // written is skipped, and the page is answered all the same).
    // `app` must outlive every task started here.
    Dispatch dispatch(AppHandle& app, TaskRunner& tasks, std::string_view name, json::Value args,
                      ReplyFn reply) const;

  private:
    struct Entry {
        SyncBody sync;
        TaskBody task;
        LaterBody later;
        std::string failure_line;
    };
    std::map<std::string, Entry, std::less<>> entries_;
};

// One page message as the bridge receives it: {"cmd": name, "args": {...}}; a missing or null
// `args` reads as the empty object.
struct CommandCall {
    std::string name;
    json::Value args;
};
// None when the text is not such a message.
std::optional<CommandCall> parse_command_message(std::string_view text);

// ---- implementation ----------------------------------------------------------------------------

template <typename T>
std::optional<std::string> read_page_argument(const json::Value& args, std::string_view command,
                                              std::string_view key, T& out) {
    const json::Value* v = args.find(key);
    if (!v) return missing_argument_text(command, key);
    using json::read;
    Status s = read(*v, out);
    if (!s.ok()) return argument_error_text(command, key, s.error().message());
    return std::nullopt;
}

} // namespace pylo::shell
