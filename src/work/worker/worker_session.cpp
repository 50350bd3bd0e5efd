/*
 * Runs one worker connection from opening to end. A loop races the next read against a stop timer
 * and an idle timer, and passes text frames to Session, which answers with a Turn: go on, end or
 * fail. Outgoing frames go through a queue that a separate writer task empties, so handlers and
 * job tasks need not write to the socket themselves. One job slot is shared by the assign and
 * cancel handlers and by the teardown. The timers, the connection and the writer task rely on
 * running on one strand.
 */
#include "work/worker/worker_session.h"

#include "platform/http_client.h"
#include "platform/runtime.h"
#include "records/json.h"
#include "state/app_handle.h"
#include "state/config_store.h"
#include "state/log.h"
#include "state/managed_state.h"
#include "state/runtime_state.h"
#include "work/worker/engine_io.h"
#include "work/worker/worker_controller.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace pylo {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kBusyText = "Worker is already rendering another job";

// Changing the expiry aborts a pending wait with an error code. as_tuple delivers that code as a
// value instead of an exception, so a stop completes the wait just as an expiry does. The int
// merely gives the race a value to carry.
asio::awaitable<int> wait_on(asio::steady_timer& timer) {
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return 0;
}

asio::awaitable<InboundFrame> read_on(WorkerConnection& connection) {
    co_return co_await connection.read();
}

// Completes when the connection has been silent for `limit`: a WebSocket ping or pong frame
// (answered inside the read, which goes on) moves the expiry as an inbound message does. It
// must not win the race otherwise, since a cancelled read leaves the stream unusable.
asio::awaitable<int> wait_idle(asio::steady_timer& timer, WorkerConnection& connection,
                               std::chrono::milliseconds limit) {
    for (;;) {
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return 0; // lost the race
        const auto since = connection.last_control_frame();
        // A default time point means no control frame has come yet. With a limit of 90 s, a timer
        // set at 0 s and a ping at 60 s, the wait ends at 90 s, finds 60 + 90 = 150 still ahead
        // and sleeps on until 150 s.
        if (since == Clock::time_point{} || since + limit <= Clock::now()) co_return 0;
        timer.expires_at(since + limit);
    }
}

// What handling one inbound message decided.
struct Turn {
    // `end` counts with End and `error` with Fail; otherwise they hold fillers.
    enum class Next : unsigned char { Continue, End, Fail } next = Next::Continue;
    WorkerSessionEnd end = WorkerSessionEnd::ClosedByService;
    std::optional<AppError> error;

    static Turn go_on() { return {}; }
    static Turn ended(WorkerSessionEnd e) { return {Next::End, e, std::nullopt}; }
    static Turn failed(AppError e) { return {Next::Fail, WorkerSessionEnd::ClosedByService, std::move(e)}; }
};

// A frame the queue refuses fails the session, since no later answer could be sent either.
Turn pushed(Status status) {
    return status.ok() ? Turn::go_on() : Turn::failed(std::move(status).error());
}

// Handles the text messages of one connection and owns its job slot. It keeps references to the
// app and the options, so it must not outlive the coroutine that made it.
class Session {
  public:
    Session(AppHandle& app, std::string token, StartupReportSender startup, WorkerSessionOptions& options,
            std::shared_ptr<WorkerConnection> connection, WorkerSocketWriter writer,
            std::string connect_frame, asio::any_io_executor executor)
        : app_(app), token_(std::move(token)), startup_(std::move(startup)), options_(options),
          connection_(std::move(connection)), writer_(std::move(writer)),
          connect_frame_(std::move(connect_frame)), executor_(std::move(executor)),
          slot_(CurrentJobSlot::create()) {}

    asio::awaitable<Turn> handle_text(const std::string& text) {
        InboundPacket packet = classify_inbound(text);
        if (std::holds_alternative<inbound::Open>(packet))
            co_return pushed(push_socket_frame(writer_, connect_frame_));
        if (std::holds_alternative<inbound::Ping>(packet))
            co_return pushed(push_socket_frame(writer_, std::string(kPongFrame)));
        if (std::holds_alternative<inbound::Accepted>(packet)) {
            // The status is set before the report goes out, so a connect that wakes on the report
            // already finds the worker marked as connected.
            co_await run_blocking([&] { set_worker_status(app_, WorkerConnectionStatus::Connected); });
            // A second acknowledgement finds the report already sent; a connect that stopped
            // waiting refuses it, which changes nothing.
            (void)startup_.send_accepted();
            co_return pushed(emit_bare_worker_event(writer_, "worker:ready"));
        }
        // The rejection text goes two ways: to the waiting connect as a report, and to the caller
        // of the session as its error.
        if (auto* rejected = std::get_if<inbound::Rejected>(&packet)) {
            (void)startup_.send_rejected(rejected->message);
            co_return Turn::failed(AppError::process(rejected->message));
        }
        if (std::holds_alternative<inbound::NamespaceClosed>(packet))
            co_return Turn::ended(WorkerSessionEnd::ClosedByService);
        if (auto* event = std::get_if<inbound::Event>(&packet)) {
            if (event->name == "job:cancel") co_return co_await on_cancel(event->payload);
            if (event->name == "job:assigned") co_return co_await on_assigned(std::move(event->payload));
        }
        // Other packets, and events with a name not handled above, are ignored and keep the
        // session alive.
        co_return Turn::go_on();
    }

    const CurrentJobSlot& slot() const { return slot_; }

  private:
    asio::awaitable<Turn> on_cancel(const json::Value& payload) {
        std::string job_id;
        if (const json::Value* id = payload.find("jobId"); id && id->is_string()) job_id = id->as_string();
        auto lock = co_await slot_.lock();
        // The id is compared under the slot's lock, so a late cancel for a finished job cannot hit
        // the job that took its place. A payload without a string `jobId` compares as empty text.
        if (lock.held() && lock.held()->job_id == job_id) {
            lock.held()->cancel.cancel();
            push_log(app_, "Worker job cancel requested " + job_id);
        }
        co_return Turn::go_on();
    }

    asio::awaitable<Turn> on_assigned(json::Value payload) {
        Result<JobAssignment> decoded = deserialize_job_assignment(std::move(payload));
        if (!decoded.ok()) co_return Turn::failed(AppError::json(decoded.error().message()));
        JobAssignment job = std::move(decoded).value();
        const std::string attempt_id = worker_attempt_id(job);

        auto lock = co_await slot_.lock();
        // A second job is refused with an error event, while the held job and the session go on.
        if (lock.held()) {
            Status refused = emit_worker_error(writer_, job.id, attempt_id, kBusyText);
            co_return pushed(std::move(refused));
        }
        auto [sender, receiver] = make_job_cancel_signal();
        // The slot is claimed under the same lock that found it free, so two assignments cannot
        // both take it. The id is copied because `job` is moved into the starter's context below.
        lock.held() = HeldJob{job.id, std::move(sender)};
        // The claim is in place, so other users of the slot need not wait for the blocking work
        // and the job's start.
        lock.unlock();

        const std::string line = "Worker job assigned " + job.id;
        co_await run_blocking([&] {
            set_active_job_id(app_, job.id);
            push_log(app_, line);
        });
        WorkerJobStarter starter =
            options_.job_starter ? options_.job_starter : worker_controller(app_).job_starter();
        starter(app_, WorkerJobContext{
                          .executor = io_executor_of(executor_),
                          .job = std::move(job),
                          .writer = writer_,
                          .worker_token = token_,
                          .cancel = std::move(receiver),
                          .slot = slot_,
                      });
        co_return Turn::go_on();
    }

    AppHandle& app_;
    std::string token_;
    StartupReportSender startup_;
    WorkerSessionOptions& options_;
    std::shared_ptr<WorkerConnection> connection_;
    WorkerSocketWriter writer_;
    std::string connect_frame_;
    asio::any_io_executor executor_;
    CurrentJobSlot slot_;
};

std::string idle_timeout_text(std::chrono::milliseconds limit) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    // Whole seconds survive the round trip: 90000 ms gives 90, and 90 * 1000 matches, so the text
    // says 90s. 1500 ms gives 1, and 1000 does not match, so it says 1500ms.
    if (seconds * 1000 == limit.count()) return fmt::format("worker socket idle timeout after {}s", seconds);
    return fmt::format("worker socket idle timeout after {}ms", limit.count());
}

} // namespace

// The connection is shared by value because this task runs detached and may still be writing when
// the session has returned.
asio::awaitable<void> run_socket_writer(std::shared_ptr<WorkerConnection> connection,
                                        FrameQueueReader queue) {
    for (;;) {
        std::optional<std::string> frame = co_await queue.next();
        if (!frame) co_return;
        Status sent = co_await connection->write_text(*frame);
        if (!sent.ok()) co_return; // the queue closes with `queue`
    }
}

asio::awaitable<Result<WorkerSessionEnd>> run_worker_socket(AppHandle& app, std::string worker_token,
                                                            StopReceiver stop, StartupReportSender startup,
                                                            WorkerSessionOptions options) {
    Result<AppConfig> loaded = co_await run_blocking([&] { return load_config(app.state()); });
    if (!loaded.ok()) co_return std::move(loaded).error();
    const AppConfig config = std::move(loaded).value();
    PYLO_CO_TRY_ASSIGN(std::string url, build_worker_socket_url(config.api_url));
    // Built here because the token is moved into the Session later; the frame waits there until
    // the service's open packet arrives.
    const std::string connect_frame = namespace_connect_frame(worker_socket_auth(config, worker_token));

    WorkerConnector connector = options.connector;
    if (!connector) {
        WorkerTlsOptions tls;
        tls.extra_ca_pem = app.state().http_client->options().extra_ca_pem;
        connector = [tls](const std::string& address) { return open_worker_connection(address, tls); };
    }
    const auto executor = co_await asio::this_coro::executor;
    // The stop moves this timer's expiry into the past on the session's strand, which ends any
    // wait on it at once, also one that starts later.
    auto stop_timer = std::make_shared<asio::steady_timer>(executor, Clock::time_point::max());
    // The callback holds the timer weakly, so a stop that fires after the session ended finds
    // nothing to move and does not keep the timer alive.
    stop.on_stop([weak = std::weak_ptr<asio::steady_timer>(stop_timer)] {
        if (auto t = weak.lock()) {
            // A timer may not be touched from two threads at once, so the change is posted to the
            // timer's own executor rather than made where the stop fires. The timer may go before
            // the post runs, hence the second weak check.
            asio::post(t->get_executor(), [weak] {
                if (auto alive = weak.lock()) alive->expires_at(Clock::time_point::min());
            });
        }
    });

    // A stop while the connection opens ends the open at once.
    asio::awaitable<Result<std::shared_ptr<WorkerConnection>>> opening = connector(url);
    // Index 0 is the finished open, good or bad, and 1 is the stop. On a stop there is no queue,
    // writer task or job yet, so nothing needs teardown.
    auto open_outcome = co_await (std::move(opening) || wait_on(*stop_timer));
    if (open_outcome.index() == 1) co_return WorkerSessionEnd::Stopped;
    Result<std::shared_ptr<WorkerConnection>> opened = std::move(std::get<0>(open_outcome));
    if (!opened.ok()) co_return std::move(opened).error();
    std::shared_ptr<WorkerConnection> connection = std::move(opened).value();

    auto [writer, reader] = make_frame_queue();
    // The writer must be running before the read loop, whose answers, the connect frame first, are
    // merely queued.
    asio::co_spawn(executor, run_socket_writer(connection, std::move(reader)), asio::detached);

    Session session(app, std::move(worker_token), std::move(startup), options, connection, writer,
                    connect_frame, executor);
    asio::steady_timer idle_timer(executor, options.idle_timeout);

    // The endings that cancel the held job and drop the connection with its queued frames.
    auto end_cleanly = [&](WorkerSessionEnd end) -> asio::awaitable<Result<WorkerSessionEnd>> {
        co_await cancel_current_job(session.slot());
        close_frame_queue(writer);
        connection->drop();
        co_return end;
    };

    for (;;) {
        // The index follows the operand order: 0 a frame, 1 the stop, 2 silence. The losers are
        // cancelled, so the two timer waits start anew each round, while a cancelled read is never
        // resumed: both timer branches leave the loop.
        auto outcome = co_await (read_on(*connection) || wait_on(*stop_timer) ||
                                 wait_idle(idle_timer, *connection, options.idle_timeout));
        if (outcome.index() == 1) co_return co_await end_cleanly(WorkerSessionEnd::Stopped);
        // The same teardown as end_cleanly, written out because silence returns an error and not a
        // WorkerSessionEnd.
        if (outcome.index() == 2) {
            co_await cancel_current_job(session.slot());
            close_frame_queue(writer);
            connection->drop();
            co_return AppError::process(idle_timeout_text(options.idle_timeout));
        }
        // Set before the frame's kind is looked at, so binary frames count as activity too. The
        // limit runs from the arrival of the message, so time spent in handle_text uses it up.
        idle_timer.expires_after(options.idle_timeout);
        InboundFrame frame = std::move(std::get<0>(outcome));
        switch (frame.kind) {
        case InboundFrame::Kind::End:
        case InboundFrame::Kind::Close:
            co_return co_await end_cleanly(WorkerSessionEnd::ClosedByService);
        case InboundFrame::Kind::Error:
            co_return AppError::websocket(frame.data);
        case InboundFrame::Kind::Binary:
            // Goes on with the read loop; the content of a binary frame is not used.
            continue;
        case InboundFrame::Kind::Text:
            break;
        }
        Turn turn = co_await session.handle_text(frame.data);
        if (turn.next == Turn::Next::End) co_return co_await end_cleanly(turn.end);
        // The error is present here because Turn::failed, which fills it, is the one place that
        // makes a Fail.
        if (turn.next == Turn::Next::Fail) co_return std::move(*turn.error);
    }
}

} // namespace pylo
