/*
 * Runs a Node script as a child process and lets tests drive it over two pipes. Commands go to its
 * standard input as one JSON object per line, and its standard output comes back as JSON lines. A
 * reader thread sorts those lines into acknowledged command ids and records, both guarded by
 * mutex_, and signals changed_ for whoever waits. The constructor returns only once the peer has
 * reported its port, and each command blocks until its id is acknowledged.
 */
#include "work/worker/socketio_peer.h"

#include "support/https_server.h"
#include "support/sandbox.h"

#include "support/test_certificates.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pylo::testing {

namespace {

PeerCertificates make_peer_certificates(const char* ca_name) {
    TestKey ca_key = make_test_key();
    TestKey leaf_key = make_test_key();
    TestCert ca = make_test_certificate(ca_key.get(), ca_name, nullptr, ca_key.get(), true);
    TestCert leaf = make_test_certificate(leaf_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);
    return PeerCertificates{certificate_pem(ca.get()), certificate_pem(leaf.get()),
                            private_key_pem(leaf_key.get())};
}

std::filesystem::path peer_script() {
    return std::filesystem::path(PYLO_SOURCE_DIR) / "tests" / "peer" / "peer.js";
}

} // namespace

// Built on first use and then kept, so every trusted peer in the process presents the same leaf
// and a client needs just one CA.
const PeerCertificates& peer_certificates() {
    static const PeerCertificates certs = make_peer_certificates("Pylo worker test CA");
    return certs;
}

const PeerCertificates& untrusted_peer_certificates() {
    static const PeerCertificates certs = make_peer_certificates("Nobody's CA");
    return certs;
}

SocketIoPeer::SocketIoPeer() : SocketIoPeer(Options{}) {}

SocketIoPeer::SocketIoPeer(Options options) {
    const auto script = peer_script();
    if (!std::filesystem::exists(script.parent_path() / "node_modules" / "socket.io"))
        throw std::runtime_error(
            "the test peer's packages are missing: run scripts/setup.sh (npm ci in tests/peer)");
    // Writing to a pipe whose reader has exited would otherwise end the whole test process.
    // Ignored, the signal turns into a failed write, which command() reports as an exception. The
    // setting is process-wide.
    std::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/pylo-peer-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("peer: mkdtemp failed");
    dir_ = pattern;
    const PeerCertificates& certs = options.trusted ? peer_certificates() : untrusted_peer_certificates();
    write_file(std::filesystem::path(dir_) / "cert.pem", certs.cert_pem);
    write_file(std::filesystem::path(dir_) / "key.pem", certs.key_pem);

    int in_pipe[2], out_pipe[2];
    // Close-on-exec keeps the pipes' original descriptors out of spawned programs. If a child held
    // a copy of the write end of in_pipe, closing to_peer_ would not end the peer's input. The
    // dup2 actions below make descriptors 0 and 1 without that flag.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("peer: pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::vector<std::string> args = {"node",
                                     script.string(),
                                     "--cert",
                                     dir_ + "/cert.pem",
                                     "--key",
                                     dir_ + "/key.pem",
                                     "--port",
                                     std::to_string(options.port),
                                     "--ping-interval",
                                     std::to_string(options.ping_interval.count()),
                                     "--ping-timeout",
                                     std::to_string(options.ping_timeout.count())};
    // These pointers reach into the strings of args, so args must stay unchanged until the spawn
    // call has returned.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawnp returns its error number directly, so rc can be checked after the clean-up that
    // success and failure share.
    int rc = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // The parent has given up the child's ends by now. Had it kept the write end of out_pipe,
    // read_loop() would never see end of file and joining the reader would hang.
    to_peer_ = in_pipe[1];
    from_peer_ = out_pipe[0];
    if (rc != 0) {
        ::close(to_peer_);
        ::close(from_peer_);
        throw std::runtime_error("peer: cannot start node");
    }
    // The reader has to run before the wait below, since it is what files the "listening" record.
    reader_ = std::thread([this] { read_loop(); });
    if (!wait_for_type("listening", 1, std::chrono::seconds(30))) {
        // The destructor does not run when the constructor throws, and destroying a thread that is
        // still joinable would terminate the process, so the child and the reader are ended here.
        stop_process();
        throw std::runtime_error("peer: did not start listening");
    }
    auto listening = records_of("listening");
    port_ = static_cast<std::uint16_t>(listening.front().find("port")->as_unsigned());
}

SocketIoPeer::~SocketIoPeer() {
    stop_process();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// May be called repeatedly, because each handle is reset once released. The order matters: closing
// the input asks the peer to end, its exit ends its output, that lets the reader finish, and only
// then is the descriptor the reader was using closed.
void SocketIoPeer::stop_process() {
    if (to_peer_ >= 0) {
        ::close(to_peer_); // the peer ends when its input ends
        to_peer_ = -1;
    }
    if (pid_ > 0) {
        // A peer that does not end within a few seconds is killed.
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            // WNOHANG makes this a poll: 100 rounds with 30 ms pauses give the peer about 3
            // seconds. A match also reaps the child, so pid_ must be cleared and not waited on or
            // signalled again.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    if (reader_.joinable()) reader_.join();
    if (from_peer_ >= 0) {
        ::close(from_peer_);
        from_peer_ = -1;
    }
}

// Ends the peer at once, without the grace period. With pid_ cleared, stop_process() skips its
// polling and just closes the pipes and joins the reader.
void SocketIoPeer::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    stop_process();
}

void SocketIoPeer::read_loop() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(from_peer_, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t at;
        // A read may end in the middle of a line or hold several. After two full lines and half of
        // a third, two are handled and the half stays in pending for the next read.
        while ((at = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, at);
            pending.erase(0, at + 1);
            auto value = json::parse(line);
            // Output that is not JSON is skipped, so a stray line does not stop the reader.
            if (!value.ok()) continue;
            std::lock_guard lock(mutex_);
            const json::Value* type = value->find("type");
            if (type && type->is_string() && type->as_string() == "done") {
                done_.push_back(value->find("id")->as_unsigned());
            } else {
                records_.push_back(std::move(value).value());
            }
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    // Set under the lock and announced, so that a command waiting for its acknowledgement fails at
    // once when the peer's output ends, not after its 10 seconds.
    ended_ = true;
    changed_.notify_all();
}

void SocketIoPeer::command(json::Value command) {
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = next_id_++;
    }
    command.add("id", id);
    std::string line = json::to_compact(command) + "\n";
    // mutex_ is not held while writing, so the reader can go on filing output. A partial write
    // counts as failure.
    if (to_peer_ < 0 || ::write(to_peer_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("peer: cannot send a command");
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so an acknowledgement that arrived between the
    // write and this wait is not missed. Matching by id keeps earlier acknowledgements, which stay
    // in done_, from satisfying it.
    bool done = changed_.wait_for(lock, std::chrono::seconds(10), [&] {
        return ended_ || std::find(done_.begin(), done_.end(), id) != done_.end();
    });
    if (!done || ended_) throw std::runtime_error("peer: command not carried out: " + line);
}

void SocketIoPeer::accept_workers() {
    command(json::Value::object().add("cmd", "mode").add("mode", "ack"));
}

void SocketIoPeer::reject_workers(std::string_view message) {
    command(json::Value::object().add("cmd", "mode").add("mode", "reject").add("message", message));
}

void SocketIoPeer::ignore_workers() {
    command(json::Value::object().add("cmd", "mode").add("mode", "silent"));
}

void SocketIoPeer::emit(std::string_view event, const json::Value& payload) {
    command(json::Value::object().add("cmd", "emit").add("event", event).add("payload", payload));
}

void SocketIoPeer::emit_bare(std::string_view event) {
    command(json::Value::object().add("cmd", "emit").add("event", event));
}

void SocketIoPeer::emit_raw(std::string_view text) {
    command(json::Value::object().add("cmd", "emit_raw").add("text", text));
}

void SocketIoPeer::disconnect_namespace() {
    command(json::Value::object().add("cmd", "disconnect_namespace"));
}
void SocketIoPeer::close_connections() {
    command(json::Value::object().add("cmd", "close"));
}
void SocketIoPeer::drop_connections() {
    command(json::Value::object().add("cmd", "drop"));
}
void SocketIoPeer::ws_ping() {
    command(json::Value::object().add("cmd", "ws_ping"));
}
void SocketIoPeer::silence() {
    command(json::Value::object().add("cmd", "silence"));
}

void SocketIoPeer::reset() {
    command(json::Value::object().add("cmd", "reset"));
    // Clearing comes after the acknowledgement: the pipe keeps its order, so whatever the peer
    // wrote before that line is already filed and gets dropped too.
    clear_records();
}

void SocketIoPeer::forward_to(const HttpsServer& server) {
    command(
        json::Value::object().add("cmd", "upstream").add("port", server.port()).add("ca", server.ca_pem()));
}

// Returns a copy, so callers can go through it without the lock while the reader keeps adding.
std::vector<json::Value> SocketIoPeer::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<json::Value> SocketIoPeer::records_of(std::string_view type) const {
    std::vector<json::Value> out;
    for (auto& r : records()) {
        const json::Value* t = r.find("type");
        if (t && t->is_string() && t->as_string() == type) out.push_back(r);
    }
    return out;
}

std::vector<std::string> SocketIoPeer::event_names() const {
    std::vector<std::string> out;
    for (auto& r : records_of("event"))
        out.push_back(r.find("name")->as_string());
    return out;
}

void SocketIoPeer::clear_records() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

// The match function runs with mutex_ held, so it must use the vector it is given and not call
// records(), which takes the same lock. It is tested on entry as well, so records that are already
// there can satisfy it immediately.
bool SocketIoPeer::wait_for(const std::function<bool(const std::vector<json::Value>&)>& match,
                            std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return match(records_); });
}

// Counts every matching event since the records were last cleared, not just new ones: with one
// already recorded, a count of 2 waits for one more.
bool SocketIoPeer::wait_for_event(std::string_view name, std::size_t count,
                                  std::chrono::milliseconds limit) const {
    return wait_for(
        [&](const std::vector<json::Value>& records) {
            std::size_t seen = 0;
            for (auto& r : records) {
                const json::Value* t = r.find("type");
                const json::Value* n = r.find("name");
                if (t && t->is_string() && t->as_string() == "event" && n && n->is_string() &&
                    n->as_string() == name)
                    ++seen;
            }
            return seen >= count;
        },
        limit);
}

bool SocketIoPeer::wait_for_type(std::string_view type, std::size_t count,
                                 std::chrono::milliseconds limit) const {
    return wait_for(
        [&](const std::vector<json::Value>& records) {
            std::size_t seen = 0;
            for (auto& r : records) {
                const json::Value* t = r.find("type");
                if (t && t->is_string() && t->as_string() == type) ++seen;
            }
            return seen >= count;
        },
        limit);
}

} // namespace pylo::testing
