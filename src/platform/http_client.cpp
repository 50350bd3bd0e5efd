#include "platform/http_client.h"

#include "platform/http_transfer.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <array>
#include <cassert>
#include <cstring>
#include <mutex>
#include <vector>

namespace pylo {

namespace {

// Idle handle pairs kept for reuse beyond this are closed.
constexpr std::size_t kMaxIdleHandles = 16;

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

} // namespace

// One pair of multi and easy handle: the multi owns the connections that the easy used, so a
// pair taken again reuses them. A pair serves one transfer at a time.
struct HandlePair {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
};

struct HttpClient::Impl {
    HttpClientOptions options;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    std::vector<X509*> extra_cas;

    std::mutex idle_mutex;
    std::vector<HandlePair> idle;

    ~Impl() {
        for (auto& pair : idle) close(pair);
        if (share) curl_share_cleanup(share);
        for (X509* cert : extra_cas) X509_free(cert);
    }

    static void close(HandlePair& pair) {
        if (pair.easy) curl_easy_cleanup(pair.easy);
        if (pair.multi) curl_multi_cleanup(pair.multi);
        pair = {};
    }

    Result<HandlePair> acquire() {
        {
            std::lock_guard lock(idle_mutex);
            if (!idle.empty()) {
                HandlePair pair = idle.back();
                idle.pop_back();
                return pair;
            }
        }
        HandlePair pair{curl_multi_init(), curl_easy_init()};
        if (!pair.multi || !pair.easy) {
            close(pair);
            return AppError::http("could not create a libcurl handle");
        }
        return pair;
    }

    void release(HandlePair pair) {
        {
            std::lock_guard lock(idle_mutex);
            if (idle.size() < kMaxIdleHandles) {
                idle.push_back(pair);
                return;
            }
        }
        close(pair);
    }

    static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->share_locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock_share(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->share_locks.at(static_cast<std::size_t>(data)).unlock();
    }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
    PYLO_TRY(global_init());
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    if (!impl->options.extra_ca_pem.empty()) {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        if (!info->ssl_version || std::strstr(info->ssl_version, "OpenSSL") == nullptr) {
            return AppError::http("an extra CA needs libcurl built with OpenSSL");
        }
        PYLO_TRY_ASSIGN(impl->extra_cas, read_certificates(impl->options.extra_ca_pem));
    }

    impl->share = curl_share_init();
    if (!impl->share) return AppError::http("could not create the libcurl share handle");
    // Connections stay with their handle pair (sharing them between threads is not safe in
    // libcurl); DNS answers and TLS sessions are shared by all.
    const bool shared = curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock_share) == CURLSHE_OK &&
                        curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_share) == CURLSHE_OK &&
                        curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get()) == CURLSHE_OK &&
                        curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
                        curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!shared) return AppError::http("could not set up the libcurl share handle");
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

Result<HttpResponse> HttpClient::transfer(const HttpRequest& request, const std::atomic<bool>* abandon) const {
    PYLO_TRY_ASSIGN(HandlePair pair, impl_->acquire());
    http_detail::ClientSetup setup{&impl_->options, impl_->share, &impl_->extra_cas};
    auto result = http_detail::run_transfer(pair.multi, pair.easy, setup, request, abandon);
    impl_->release(pair);
    return result;
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
    assert(!Runtime::on_io_thread() && "HttpClient::send blocks; use async_send on the runtime");
    return transfer(request, nullptr);
}

asio::awaitable<Result<HttpResponse>> HttpClient::async_send(HttpRequest request) const {
    using Signature = void(std::optional<Result<HttpResponse>>);
    auto self = shared_from_this();
    auto req = std::make_shared<const HttpRequest>(std::move(request));
    auto abandon = std::make_shared<std::atomic<bool>>(false);
    auto pool = detail::blocking_executor_for(co_await asio::this_coro::executor);

    auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), Signature>(
        [&](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                // May run on whichever thread cancels; it only raises the flag the transfer polls.
                slot.assign([abandon](asio::cancellation_type type) {
                    if (type != asio::cancellation_type::none) abandon->store(true, std::memory_order_release);
                });
            }
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(pool, [self, req, abandon, handler = std::move(handler), work = std::move(work)]() mutable {
                std::optional<Result<HttpResponse>> result;
                result.emplace(self->transfer(*req, abandon.get()));
                auto home = asio::get_associated_executor(handler);
                asio::dispatch(home, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            });
        },
        asio::use_awaitable);
    co_return std::move(*outcome);
}

} // namespace pylo
