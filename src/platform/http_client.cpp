#include "platform/http_client.h"

#include "platform/http_transfer.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace pylo {

namespace {

// Idle easy handles kept for reuse beyond this are closed.
constexpr std::size_t kMaxIdleHandles = 16;
// How often the transfer thread looks at the requests' cancel tokens while transfers run.
constexpr int kPollMillis = 100;
// Without transfers it sleeps until woken.
constexpr int kIdleMillis = 60'000;

Status global_init() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) return AppError::http(curl_easy_strerror(rc));
    return ok();
}

Result<std::vector<X509*>> read_certificates(const std::string& pem) {
    std::vector<X509*> certs;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return AppError::http("could not read the extra CA certificate");
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
    BIO_free(bio);
    ERR_clear_error(); // the end of the text reads as an error
    if (certs.empty()) return AppError::http("the extra CA holds no PEM certificate");
    return certs;
}

// The roots libcurl would read (its built-in bundle and folder), with the extra CAs added: one
// store for all of a client's connections.
Result<X509_STORE*> make_trust_store(const std::string& extra_ca_pem) {
    std::vector<X509*> extra;
    if (!extra_ca_pem.empty()) {
        PYLO_TRY_ASSIGN(extra, read_certificates(extra_ca_pem));
    }
    X509_STORE* store = X509_STORE_new();
    if (!store) {
        for (X509* cert : extra) X509_free(cert);
        return AppError::http("could not create the certificate store");
    }
    char* bundle = nullptr;
    char* folder = nullptr;
    if (CURL* probe = curl_easy_init()) {
        curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle);
        curl_easy_getinfo(probe, CURLINFO_CAPATH, &folder);
        // A missing bundle or folder leaves only the other roots, as it would for libcurl.
        if (bundle) X509_STORE_load_file(store, bundle);
        if (folder) X509_STORE_load_path(store, folder);
        curl_easy_cleanup(probe);
    }
    // As libcurl sets up a store of its own.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
    for (X509* cert : extra) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
    }
    ERR_clear_error(); // a certificate already in the store leaves an entry; it is no failure
    return store;
}

// The sockets of this process that a program it starts would inherit (not close-on-exec).
std::vector<int> inheritable_sockets() {
    std::vector<int> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        int fd = -1;
        const std::string name = it->path().filename().string();
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{} || fd < 3) continue;
        struct stat st {};
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0 || (flags & FD_CLOEXEC) != 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        found.push_back(fd);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// curl_multi_init, with the socket pair that libcurl (7.88) makes for curl_multi_wakeup marked
// close-on-exec: no option reaches it, so the sockets that were not there before the call are
// marked after it. Another thread's inheritable socket made at that very moment is marked too,
// which only keeps it from the programs started later, as every descriptor of ours is.
CURLM* multi_init_close_on_exec() {
    const std::vector<int> before = inheritable_sockets();
    CURLM* multi = curl_multi_init();
    for (const int fd : inheritable_sockets())
        if (!std::binary_search(before.begin(), before.end(), fd)) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return multi;
}

} // namespace

// One request handed to the transfer thread. The thread owns everything but `abandoned` while
// the transfer runs; `on_ended` hands the job on once its easy handle has left the multi handle.
struct HttpJob {
    // The request: `owned`, or the caller's own while it waits (send).
    HttpRequest owned;
    const HttpRequest* request = nullptr;
    CURL* easy = nullptr;
    http_detail::TransferPtr transfer;
    bool added = false;
    std::optional<CURLcode> result;
    std::optional<AppError> failure;
    // Called on the transfer thread, once.
    std::function<void(std::shared_ptr<HttpJob>)> on_ended;

    // A job whose outcome nobody took (its completion was dropped with a runtime that ended)
    // still lets go of its handle.
    ~HttpJob() {
        transfer.reset();
        if (easy) curl_easy_cleanup(easy);
    }
};

// The transfer engine: one multi handle (and so one connection cache) driven by one thread of
// its own, which runs every transfer of the client. Callers hand it jobs and hear back through
// the job's on_ended; they never touch the multi handle.
struct HttpClient::Impl {
    HttpClientOptions options;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    X509_STORE* trust = nullptr;
    CURLM* multi = nullptr;
    std::thread thread;

    std::mutex mutex; // guards what follows
    std::vector<std::shared_ptr<HttpJob>> incoming;
    std::vector<std::weak_ptr<HttpJob>> cancels;
    bool stopping = false;
    std::vector<CURL*> idle;

    // Transfer thread only.
    std::unordered_map<CURL*, std::shared_ptr<HttpJob>> active;

    ~Impl() {
        for (CURL* easy : idle) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (share) curl_share_cleanup(share);
        if (trust) X509_STORE_free(trust);
    }

    http_detail::ClientSetup setup() const { return {&options, share, trust}; }

    // Any thread.
    void submit(std::shared_ptr<HttpJob> job) {
        bool refused = false;
        {
            std::lock_guard lock(mutex);
            if (stopping)
                refused = true;
            else
                incoming.push_back(job);
        }
        if (refused) {
            job->failure = request_cancelled_error();
            auto ended = std::move(job->on_ended);
            ended(std::move(job));
            return;
        }
        curl_multi_wakeup(multi);
    }

    // Any thread; the transfer, if it still runs, ends as cancelled at once.
    void cancel(std::weak_ptr<HttpJob> job) {
        {
            std::lock_guard lock(mutex);
            cancels.push_back(std::move(job));
        }
        curl_multi_wakeup(multi);
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        curl_multi_wakeup(multi);
    }

    // Any thread: resets the handle and keeps it for the next transfer.
    void release(CURL* easy) {
        if (!easy) return;
        curl_easy_reset(easy);
        {
            std::lock_guard lock(mutex);
            if (idle.size() < kMaxIdleHandles) {
                idle.push_back(easy);
                return;
            }
        }
        curl_easy_cleanup(easy);
    }

    CURL* acquire() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURL* easy = idle.back();
                idle.pop_back();
                return easy;
            }
        }
        return curl_easy_init();
    }

    // Gives the outcome of an ended job and returns its handle. Runs the sink's close(): off the
    // transfer thread, so that flushing a finished file never holds up the other transfers.
    Result<HttpResponse> conclude(HttpJob& job) {
        Result<HttpResponse> outcome = AppError::http("the transfer ended without a result");
        if (job.transfer) {
            outcome = http_detail::finish_transfer(*job.transfer, job.result, std::move(job.failure));
            job.transfer.reset();
        } else if (job.failure) {
            outcome = std::move(*job.failure);
        }
        release(std::exchange(job.easy, nullptr));
        return outcome;
    }

    // ---- The transfer thread ----------------------------------------------------------------

    void end(std::shared_ptr<HttpJob> job) {
        if (job->added) {
            // Removing an unfinished transfer aborts it; its connection is closed, never reused.
            curl_multi_remove_handle(multi, job->easy);
            job->added = false;
            active.erase(job->easy);
        }
        auto ended = std::move(job->on_ended);
        ended(std::move(job));
    }

    void start(std::shared_ptr<HttpJob> job) {
        job->easy = acquire();
        if (!job->easy) {
            job->failure = AppError::http("could not create a libcurl handle");
            return end(std::move(job));
        }
        auto prepared = http_detail::prepare_transfer(job->easy, setup(), *job->request);
        if (!prepared.ok()) {
            job->failure = std::move(prepared).error();
            return end(std::move(job));
        }
        job->transfer = std::move(prepared).value();
        if (curl_multi_add_handle(multi, job->easy) != CURLM_OK) {
            job->failure = AppError::http("could not start the transfer");
            return end(std::move(job));
        }
        job->added = true;
        active.emplace(job->easy, std::move(job));
    }

    void fail_all(const AppError& error) {
        std::vector<std::shared_ptr<HttpJob>> jobs;
        for (auto& [easy, job] : active) jobs.push_back(job);
        for (auto& job : jobs) {
            job->failure = error;
            end(std::move(job));
        }
    }

    void run() {
        for (;;) {
            std::vector<std::shared_ptr<HttpJob>> fresh;
            std::vector<std::weak_ptr<HttpJob>> cancelled;
            bool stop_now = false;
            {
                std::lock_guard lock(mutex);
                fresh.swap(incoming);
                cancelled.swap(cancels);
                stop_now = stopping;
            }
            for (auto& weak : cancelled) {
                auto job = weak.lock();
                if (!job) continue;
                if (auto waiting = std::find(fresh.begin(), fresh.end(), job); waiting != fresh.end()) {
                    fresh.erase(waiting);
                    job->failure = request_cancelled_error();
                    end(std::move(job));
                } else if (job->added) {
                    http_detail::mark_cancelled(*job->transfer);
                    end(std::move(job));
                } // else it has ended already
            }
            for (auto& job : fresh) start(std::move(job));
            if (stop_now) {
                fail_all(request_cancelled_error());
                return;
            }

            int running = 0;
            CURLMcode mc = curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                auto it = active.find(msg->easy_handle);
                if (it == active.end()) continue;
                auto job = it->second;
                const CURLcode result = msg->data.result;
                if (http_detail::prepare_retry(*job->transfer, result)) {
                    curl_multi_remove_handle(multi, job->easy);
                    if (curl_multi_add_handle(multi, job->easy) == CURLM_OK) continue;
                    job->added = false;
                    active.erase(job->easy);
                }
                job->result = result;
                end(std::move(job));
            }
            if (mc != CURLM_OK) fail_all(AppError::http(curl_multi_strerror(mc)));

            std::vector<std::shared_ptr<HttpJob>> stopped;
            for (auto& [easy, job] : active)
                if (http_detail::should_stop(*job->transfer)) stopped.push_back(job);
            for (auto& job : stopped) end(std::move(job));

            mc = curl_multi_poll(multi, nullptr, 0, active.empty() ? kIdleMillis : kPollMillis, nullptr);
            if (mc != CURLM_OK) fail_all(AppError::http(curl_multi_strerror(mc)));
        }
    }

    static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->share_locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock_share(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->share_locks.at(static_cast<std::size_t>(data)).unlock();
    }
};

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() {
    impl_->stop();
    if (!impl_->thread.joinable()) return;
    // The last handle can go on the transfer thread itself (inside a completion): that thread
    // then ends on its own, and holds the engine until it does.
    if (impl_->thread.get_id() == std::this_thread::get_id())
        impl_->thread.detach();
    else
        impl_->thread.join();
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
    PYLO_TRY(global_init());
    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const bool openssl = info->ssl_version && std::strstr(info->ssl_version, "OpenSSL") != nullptr;
    if (!impl->options.extra_ca_pem.empty() && !openssl)
        return AppError::http("an extra CA needs libcurl built with OpenSSL");
    if (openssl) {
        PYLO_TRY_ASSIGN(impl->trust, make_trust_store(impl->options.extra_ca_pem));
    }

    impl->share = curl_share_init();
    if (!impl->share) return AppError::http("could not create the libcurl share handle");
    // The multi handle keeps the connections; DNS answers and TLS sessions are shared too, so
    // that a transfer that gets a connection of its own still skips the lookup and the full
    // handshake.
    const bool shared = curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock_share) == CURLSHE_OK &&
                        curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_share) == CURLSHE_OK &&
                        curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get()) == CURLSHE_OK &&
                        curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
                        curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!shared) return AppError::http("could not set up the libcurl share handle");
    impl->multi = multi_init_close_on_exec();
    if (!impl->multi) return AppError::http("could not create the libcurl multi handle");
    try {
        impl->thread = std::thread([engine = impl] { engine->run(); });
    } catch (const std::system_error& e) {
        return AppError::http(std::string("could not start the transfer thread: ") + e.what());
    }
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
    assert(!Runtime::on_io_thread() && "HttpClient::send blocks; use async_send on the runtime");
    auto job = std::make_shared<HttpJob>();
    job->request = &request;
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    job->on_ended = [done](std::shared_ptr<HttpJob>) { done->set_value(); };
    impl_->submit(job);
    ended.wait();
    return impl_->conclude(*job);
}

asio::awaitable<Result<HttpResponse>> HttpClient::async_send(HttpRequest request) const {
    using Signature = void(std::optional<Result<HttpResponse>>);
    auto self = shared_from_this(); // the client outlives the transfer
    std::shared_ptr<Impl> impl = impl_;
    auto job = std::make_shared<HttpJob>();
    job->owned = std::move(request);
    job->request = &job->owned;
    const auto& home_executor = co_await asio::this_coro::executor;
    auto pool = detail::blocking_executor_for(home_executor);
    auto gate = detail::completion_gate_for(home_executor);

    auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), Signature>(
        [&](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                // Runs on whichever thread cancels; the transfer thread removes the transfer.
                slot.assign([impl, weak = std::weak_ptr<HttpJob>(job)](asio::cancellation_type type) {
                    if (type != asio::cancellation_type::none) impl->cancel(weak);
                });
            }
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            using Handler = decltype(handler);
            using Guard = decltype(work);
            struct Waiter : detail::OutsideWait {
                Waiter(Handler h, Guard g) : handler(std::move(h)), guard(std::move(g)) {}
                Handler handler;
                Guard guard;
            };
            // The runtime's gate holds the waiter, not the transfer thread: when the runtime ends
            // first, the waiter (and the coroutine it resumes) goes with it, and the transfer's
            // end then touches neither the runtime's pool nor its io_context.
            const std::uint64_t key = gate->hold(std::make_unique<Waiter>(std::move(handler), std::move(work)));
            job->on_ended = [impl, pool, gate, key](std::shared_ptr<HttpJob> ended) {
                const bool resumed = gate->take(key, [&](std::unique_ptr<detail::OutsideWait> wait) {
                    std::unique_ptr<Waiter> waiter(static_cast<Waiter*>(wait.release()));
                    asio::post(pool, [impl, waiter = std::move(waiter), ended]() mutable {
                        std::optional<Result<HttpResponse>> result;
                        result.emplace(impl->conclude(*ended));
                        auto handler = std::move(waiter->handler);
                        auto guard = std::move(waiter->guard);
                        waiter.reset();
                        auto home = asio::get_associated_executor(handler);
                        asio::dispatch(home, [handler = std::move(handler), guard = std::move(guard),
                                              result = std::move(result)]() mutable {
                            std::move(handler)(std::move(result));
                        });
                    });
                });
                // Nobody waits any more: the transfer's handle and sink are let go here.
                if (!resumed) (void)impl->conclude(*ended);
            };
            impl->submit(job);
        },
        asio::use_awaitable);
    co_return std::move(*outcome);
}

} // namespace pylo
