/*
 * Maps command names to bodies, runs them and turns their outcomes into reply text for the page. A
 * message is parsed into a name and arguments, and dispatch looks the name up and runs the body in
 * one of three ways: at once, with a callback that may answer later, or as a coroutine on the task
 * runner. In each way a std::exception becomes a failure reply, and a failure is logged before the
 * reply function is called. The table must be filled before dispatch can find a command.
 */
#include "shell/core/command_table.h"

#include "state/log.h"

#include <exception>
#include <memory>

namespace pylo::shell {

namespace {

// The code's name in the reply envelope.
std::string_view code_name(AppError::Code code) {
    // There is no default case, so a compiler that checks enum switches can point out a code added
    // without a name. The names are part of the reply text, so changing one changes what the page
    // receives.
    switch (code) {
    case AppError::Code::None: return "None";
    case AppError::Code::Cancelled: return "Cancelled";
    case AppError::Code::HttpStatus: return "HttpStatus";
    case AppError::Code::Transport: return "Transport";
    case AppError::Code::NotMania: return "NotMania";
    case AppError::Code::NeverStable: return "NeverStable";
    case AppError::Code::CacheWarming: return "CacheWarming";
    case AppError::Code::KeyringLocked: return "KeyringLocked";
    case AppError::Code::KeyringNotRunning: return "KeyringNotRunning";
    case AppError::Code::KeyringNoDefault: return "KeyringNoDefault";
    case AppError::Code::KeyringNotAnswering: return "KeyringNotAnswering";
    }
    return "Unknown";
}

// Before the reply goes: the page refreshes its snapshot once it has the answer.
void log_failure(AppHandle& app, const std::string& failure_line, const CommandReply& outcome) {
    // An empty failure line is how a command opts out of logging.
    if (failure_line.empty() || outcome.ok()) return;
    try {
        push_log(app, failure_line + ": " + outcome.error);
    } catch (const std::exception&) {
        // The runtime state is poisoned: there is no log to write to any more.
    }
}

boost::asio::awaitable<void> run_task(AppHandle& app, TaskBody body, std::string failure_line, json::Value args,
                                      ReplyFn reply) {
    CommandReply outcome;
    try {
        outcome = co_await body(app, std::move(args));
    } catch (const std::exception& e) {
        outcome = CommandReply::failure(e.what());
    }
    log_failure(app, failure_line, outcome);
    reply(std::move(outcome));
}

} // namespace

CommandReply CommandReply::from(Result<json::Value> result) {
    if (result.ok()) return success(std::move(result).value());
    return failure(result.error());
}

// A Status carries no value, so success is sent as null: {"ok":true,"value":null}.
CommandReply CommandReply::from(Status status) {
    if (status.ok()) return success(nullptr);
    return failure(status.error());
}

// A failure without an error kind has just its text, as in {"ok":false,"error":"boom"}. With a
// kind, the kind and message are added, and the code too unless it is None, so a reader must treat
// all three as optional.
std::string envelope_text(const CommandReply& reply) {
    json::Value envelope = json::Value::object();
    if (reply.ok()) {
        envelope.add("ok", true).add("value", *reply.value);
    } else {
        envelope.add("ok", false).add("error", reply.error);
        if (reply.error_kind) {
            envelope.add("kind", std::string(AppError::kind_name(*reply.error_kind)));
            if (reply.error_code != AppError::Code::None)
                envelope.add("code", std::string(code_name(reply.error_code)));
            envelope.add("message", reply.error_message);
        }
    }
    return json::to_compact(envelope);
}

std::string command_not_found_text(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

std::string argument_error_text(std::string_view command, std::string_view key, std::string_view reason) {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += command;
    text += "`: ";
    text += reason;
    return text;
}

// The command and key appear twice, in the frame and in the reason. For command open and key url:
// "invalid args `url` for command `open`: command open missing required key url".
std::string missing_argument_text(std::string_view command, std::string_view key) {
    std::string reason = "command ";
    reason += command;
    reason += " missing required key ";
    reason += key;
    return argument_error_text(command, key, reason);
}

// The three add functions each fill one body of the Entry and leave the others empty; dispatch
// tells the kinds apart by that. Adding a name again replaces its entry, even one of another kind.
void CommandTable::add_sync(std::string name, SyncBody body, std::string failure_line) {
    entries_.insert_or_assign(std::move(name), Entry{std::move(body), {}, {}, std::move(failure_line)});
}

void CommandTable::add_task(std::string name, TaskBody body, std::string failure_line) {
    entries_.insert_or_assign(std::move(name), Entry{{}, std::move(body), {}, std::move(failure_line)});
}

void CommandTable::add_later(std::string name, LaterBody body, std::string failure_line) {
    entries_.insert_or_assign(std::move(name), Entry{{}, {}, std::move(body), std::move(failure_line)});
}

bool CommandTable::contains(std::string_view name) const {
    return entries_.find(name) != entries_.end();
}

Dispatch CommandTable::dispatch(AppHandle& app, TaskRunner& tasks, std::string_view name, json::Value args,
                                ReplyFn reply) const {
    auto it = entries_.find(name);
    // Returns without calling reply, so an unknown name is still unanswered at this point.
    if (it == entries_.end()) return Dispatch::NotHandled;
    const Entry& entry = it->second;
    // Runs on the calling thread and replies before dispatch returns, so a slow body holds up the
    // caller.
    if (entry.sync) {
        CommandReply outcome;
        try {
            outcome = entry.sync(app, args);
        } catch (const std::exception& e) {
            outcome = CommandReply::failure(e.what());
        }
        log_failure(app, entry.failure_line, outcome);
        reply(std::move(outcome));
        return Dispatch::Handled;
    }
    if (entry.later) {
        // The body may have handed `reply` on before it threw; only a body that never got to
        // do so is answered here.
        auto answered = std::make_shared<bool>(false);
        // Copies of this function share one flag through the shared_ptr, so the first call answers
        // and later ones are dropped, whichever copy they use. The flag is set before reply runs,
        // so a nested call is dropped as well. It is a plain bool without a lock: copies must not
        // be called from two threads at once. app is held by reference and must outlive them.
        ReplyFn once = [&app, failure_line = entry.failure_line, answered, reply](CommandReply outcome) {
            if (*answered) return;
            *answered = true;
            log_failure(app, failure_line, outcome);
            reply(std::move(outcome));
        };
        try {
            entry.later(app, args, once);
        } catch (const std::exception& e) {
            once(CommandReply::failure(e.what()));
        }
        return Dispatch::Handled;
    }
    // The coroutine gets its own copies as parameters, so nothing it uses lives in the
    // short-lived function object that starts it.
    tasks.spawn([&app, body = entry.task, failure_line = entry.failure_line, args = std::move(args),
                 reply = std::move(reply)]() mutable {
        // Moves the captures out, so the function object is good for one call. body and
        // failure_line are copies of the entry's, so the task does not depend on the table
        // afterwards.
        return run_task(app, std::move(body), std::move(failure_line), std::move(args), std::move(reply));
    });
    return Dispatch::Handled;
}

std::optional<CommandCall> parse_command_message(std::string_view text) {
    Result<json::Value> parsed = json::parse(text);
    if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
    const json::Value* cmd = parsed->find("cmd");
    if (!cmd || !cmd->is_string()) return std::nullopt;
    CommandCall call{cmd->as_string(), json::Value::object()};
    // Missing or null args leave the empty object in place, so {"cmd":"quit"} gives quit with {}.
    // Another value, even an array, is passed on as it is.
    if (const json::Value* args = parsed->find("args"); args && !args->is_null()) call.args = *args;
    return call;
}

} // namespace pylo::shell
