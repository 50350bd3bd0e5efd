/*
 * Waits on a loopback port for the browser to return from the sign-in and takes the login code
 * from its request. The listener is bound first, so that its port is known before the wait begins.
 * await_login_callback then accepts connections and starts a coroutine for each, which reads a
 * request head, looks for the code, answers and leaves the result in the shared CallbackWait.
 * Setting that result closes the acceptor, which wakes the accept loop to return it. The shared
 * state has no lock: loop and connections must run on one strand.
 */
#include "auth/login_callback.h"
#include "platform/sockets.h"

#include "records/text.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace pylo {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Gives -1 for anything but a hex digit, which form_decode tests before using the value; 'f' gives
// 5 + 10 = 15.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One name or value of a form-encoded query: '+' is a blank, %XX a byte (a '%' not followed by
// two hex digits stays as it is), and bad UTF-8 afterwards becomes U+FFFD.
std::string form_decode(std::string_view part) {
    // Bytes are gathered first and checked as UTF-8 only at the end, because one character may
    // arrive as several %XX escapes.
    std::string bytes;
    bytes.reserve(part.size());
    for (std::size_t i = 0; i < part.size(); ++i) {
        const char c = part[i];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < part.size() && hex_digit(part[i + 1]) >= 0 &&
                   hex_digit(part[i + 2]) >= 0) {
            // "%2F" becomes 2 * 16 + 15 = 47, the '/'. The bound above needs both digits inside
            // the part, so a trailing "%4" is copied as it stands.
            bytes.push_back(static_cast<char>(hex_digit(part[i + 1]) * 16 + hex_digit(part[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    return text::to_valid_utf8(bytes);
}

// The words of a line, split at runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view line) {
    // The words are views into the line, so the text behind it must outlive them.
    std::vector<std::string_view> words;
    std::size_t start = std::string_view::npos;
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t length = text::utf8_sequence_length(line.substr(i));
        // A length of 0 would leave the loop standing still, so such a byte is stepped over as one
        // character.
        if (length == 0) length = 1;
        const bool blank = text::is_blank(line.substr(i, length));
        if (blank && start != std::string_view::npos) {
            words.push_back(line.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!blank && start == std::string_view::npos) {
            start = i;
        }
        i += length;
    }
    // A word that runs to the end of the line has no blank after it to close it.
    if (start != std::string_view::npos) words.push_back(line.substr(start));
    return words;
}

// Returns the first member named "code", so "state=x&code=a%2Bb" gives "a+b". A "code" without '='
// or with nothing after it gives an empty string, which is not the same as none.
std::optional<std::string> code_from_query(std::string_view query) {
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        std::string_view name = pair.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        // Decoding comes after the split, so an escaped '&' or '=' inside a value cannot end it
        // early.
        if (form_decode(name) == "code") return form_decode(value);
    }
    return std::nullopt;
}

AppError io_error(const boost::system::error_code& ec) {
    return AppError::io(ec.message());
}

} // namespace

std::string login_complete_reply() {
    std::string reply = "HTTP/1.1 200 OK\r\n"
                        "Content-Type: text/html; charset=utf-8\r\n"
                        "Content-Length: ";
    // The length is in bytes, as HTTP counts it, and follows the page when its text changes.
    reply += std::to_string(kLoginCompletePage.size());
    reply += "\r\n"
             "Connection: close\r\n"
             "\r\n";
    reply += kLoginCompletePage;
    return reply;
}

// Port 0 lets the system pick a free port, which is why the number is read back from the bound
// socket. The loopback address keeps other machines from connecting.
Result<LoopbackListener> bind_loopback_listener(const asio::any_io_executor& executor) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec =
        platform::open_listener(acceptor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    if (ec) return io_error(ec);
    const tcp::endpoint local = acceptor.local_endpoint(ec);
    if (ec) return io_error(ec);
    return LoopbackListener{std::move(acceptor), local.port()};
}

Result<std::string> login_code_from_request(std::string_view request) {
    // This string owns the bytes that line, words, target and query point into, so it has to live
    // until the code has been copied out.
    const std::string decoded = text::to_valid_utf8(request);
    std::string_view line = decoded;
    const std::size_t newline = line.find('\n');
    if (newline != std::string_view::npos) {
        line = line.substr(0, newline);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    const std::vector<std::string_view> words = split_words(line);
    if (words.size() < 2) return AppError::auth("invalid auth callback");
    // The second word of "GET /callback?code=abc HTTP/1.1" is the target, and what follows its
    // first '?' is the query "code=abc".
    const std::string_view target = words[1];
    const std::size_t question = target.find('?');
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    std::optional<std::string> code = code_from_query(query);
    if (!code) return AppError::auth("missing login code");
    return std::move(*code);
}

namespace {

// What the connections of one wait share; touched only on the wait's strand.
struct CallbackWait {
    explicit CallbackWait(tcp::acceptor a) : acceptor(std::move(a)) {}
    tcp::acceptor acceptor;
    // Empty while the wait goes on; the accept loop returns as soon as it finds a value here.
    std::optional<Result<std::string>> outcome;
    bool answering = false; // a code has arrived and its reply is being written
    // Weak, so that a connection's coroutine alone keeps its socket alive and a finished one
    // leaves an expired entry.
    std::vector<std::weak_ptr<tcp::socket>> open;

    void finish(Result<std::string> result) {
        // The first result stands; later ones are dropped.
        if (outcome) return;
        outcome = std::move(result);
        boost::system::error_code ec;
        acceptor.close(ec); // wakes the accept loop
    }
    // Closing the sockets makes pending reads and writes fail, so connection coroutines that are
    // still waiting end soon after the wait is over.
    void close_all() {
        boost::system::error_code ec;
        acceptor.close(ec);
        for (auto& weak : open)
            if (auto socket = weak.lock()) socket->close(ec);
        open.clear();
    }
};

constexpr std::size_t kMaxCallbackConnections = 32;

constexpr std::string_view kNotFoundReply =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Accepts a blank line written with CRLF or with bare LF.
bool head_complete(std::string_view bytes) {
    return bytes.find("\r\n\r\n") != std::string_view::npos || bytes.find("\n\n") != std::string_view::npos;
}

// Reads one request head within `limit`; none when the connection stays silent, sends too much
// or fails before it has said anything that could be a request.
asio::awaitable<std::optional<std::string>> read_request_head(const std::shared_ptr<tcp::socket>& connection,
                                                              std::chrono::steady_clock::duration limit) {
    asio::steady_timer deadline(connection->get_executor());
    // Set once for the whole head and not per read, so a peer that drips bytes cannot stretch its
    // time.
    deadline.expires_after(limit);
    // The handler may run after this frame is gone (it fired as the read completed): it holds
    // only shared state.
    auto expired = std::make_shared<bool>(false);
    deadline.async_wait(
        [expired, weak = std::weak_ptr<tcp::socket>(connection)](boost::system::error_code ec) {
            // An error here means the timer was cancelled because reading had ended.
            if (ec) return;
            *expired = true;
            boost::system::error_code ignored;
            // Cancelling ends the pending read with an error and leaves closing the socket to the
            // connection's coroutine.
            if (auto socket = weak.lock()) socket->cancel(ignored);
        });
    std::string head;
    std::array<char, 2048> buffer{};
    boost::system::error_code ec;
    bool peer_done = false;
    while (!head_complete(head)) {
        std::size_t n = co_await connection->async_read_some(asio::buffer(buffer),
                                                             asio::redirect_error(asio::use_awaitable, ec));
        // Appended before the error is looked at, so that bytes delivered together with one are
        // kept. The size test comes after, so the head can pass the cap by at most one buffer of
        // 2048 bytes.
        head.append(buffer.data(), n);
        if (head.size() > kCallbackHeadBytes) break;
        if (ec) {
            // A peer that has finished sending may leave out the blank line; what it sent is then
            // judged as the request.
            peer_done = ec == asio::error::eof;
            break;
        }
    }
    deadline.cancel();
    if (*expired || head.size() > kCallbackHeadBytes) co_return std::nullopt;
    if (!head_complete(head) && !peer_done) co_return std::nullopt;
    co_return head;
}

asio::awaitable<void> serve_callback_connection(std::shared_ptr<CallbackWait> wait,
                                                std::shared_ptr<tcp::socket> connection,
                                                std::chrono::steady_clock::duration read_limit) {
    boost::system::error_code ec;
    std::optional<std::string> head = co_await read_request_head(connection, read_limit);
    // The flags are read after the wait for the head, since another connection may have delivered
    // the code meanwhile.
    if (!head || head->empty() || wait->answering || wait->outcome) {
        connection->close(ec);
        co_return;
    }
    Result<std::string> code = login_code_from_request(*head);
    if (!code.ok()) {
        // A readable request without a code, such as one for an icon, gets a 404; an unreadable
        // one is just closed. Neither ends the wait, so the real callback can still come.
        if (code.error() == AppError::auth("missing login code"))
            co_await asio::async_write(*connection, asio::buffer(kNotFoundReply),
                                       asio::redirect_error(asio::use_awaitable, ec));
        connection->shutdown(tcp::socket::shutdown_send, ec);
        connection->close(ec);
        co_return;
    }
    // A second code that arrives while the first one is being answered is not served.
    if (wait->answering || wait->outcome) {
        connection->close(ec);
        co_return;
    }
    // Set before the write suspends this coroutine; from here on the accept loop and the other
    // connections turn everyone else away.
    wait->answering = true;
    // Kept in the frame because asio::buffer only refers to the text and the write needs it until
    // it completes.
    const std::string reply = login_complete_reply();
    const std::size_t written = co_await asio::async_write(*connection, asio::buffer(reply),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    Result<std::string> result = std::move(code);
    // If the page could not be delivered, the error takes the place of the code and the wait ends
    // as a failure.
    if (ec)
        result = io_error(ec);
    else if (written != reply.size())
        result = AppError::io("the callback connection accepted no more bytes");
    connection->shutdown(tcp::socket::shutdown_send, ec);
    connection->close(ec);
    // Last on purpose: this wakes the accept loop, whose exit closes every open socket, so calling
    // it before the write had ended could cut the page off.
    wait->finish(std::move(result));
}

} // namespace

asio::awaitable<Result<std::string>> await_login_callback(tcp::acceptor acceptor,
                                                          std::chrono::steady_clock::duration read_limit) {
    auto wait = std::make_shared<CallbackWait>(std::move(acceptor));
    // Runs on each way out, also when an exception leaves or the coroutine is destroyed, so no
    // socket outlives the wait unclosed.
    struct CloseOnExit {
        std::shared_ptr<CallbackWait> wait;
        ~CloseOnExit() { wait->close_all(); }
    } close_on_exit{wait};
    const auto executor = co_await asio::this_coro::executor;

    for (;;) {
        auto [ec, accepted] = co_await platform::accept_socket(wait->acceptor);
        // Looked at before ec, because finish closes the acceptor and the accept then fails;
        // testing ec first would report that as an error and lose the code.
        if (wait->outcome) co_return std::move(*wait->outcome);
        if (ec) {
            // A failing accept of one peer (it reset before we took it) is that peer's problem.
            if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) continue;
            co_return io_error(ec);
        }
        if (wait->answering) {
            accepted.close(ec); // the code is in; nobody else is served
            continue;
        }
        auto connection = std::make_shared<tcp::socket>(std::move(accepted));
        // Ended connections are dropped first, so that the limit counts live ones only.
        std::erase_if(wait->open, [](const std::weak_ptr<tcp::socket>& w) { return w.expired(); });
        // Connections held open to crowd the browser out lose to newer ones.
        if (wait->open.size() >= kMaxCallbackConnections) {
            // Entries are in order of arrival, so with 32 open the next one pushes out the first.
            // The connection answering with the code is never the one closed, since answering is
            // tested above.
            if (auto oldest = wait->open.front().lock()) oldest->close(ec);
            wait->open.erase(wait->open.begin());
        }
        wait->open.push_back(connection);
        // On this coroutine's executor (its strand), so that the connections and the loop never
        // run at the same time.
        asio::co_spawn(executor, serve_callback_connection(wait, connection, read_limit), asio::detached);
    }
}

} // namespace pylo
