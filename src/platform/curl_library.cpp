// libcurl, loaded the first time the program uses it rather than when the program starts.
//
// libcurl and the libraries it needs (about a dozen: TLS, Kerberos, LDAP, SSH, IDN, ...) are a
// large part of what the dynamic loader does before main(); the window does not need any of
// them. So the program is not linked with libcurl: this file defines the libcurl functions the
// program calls, and each one calls the same function of the system's libcurl, opened with
// dlopen() on first use (on whichever thread comes first). Should the library be missing, every
// call fails as libcurl itself fails (no handle, CURLE_FAILED_INIT, ...) and the error texts say
// why, so the HTTP client reports it instead of the program failing to start.
//
// This file is compiled on its own (no unity batch, no precompiled header): libcurl's header
// must be read here with its type-checking macros off and its declarations hidden, so that
// these definitions never leave the program or stand in for libcurl's own inside libcurl.

// What the header includes of the system, first, so that only libcurl's own declarations are
// read as hidden.
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <sys/poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#define CURL_DISABLE_TYPECHECK 1
#pragma GCC visibility push(hidden)
#include <curl/curl.h>
#pragma GCC visibility pop

#include <dlfcn.h>
#include <string>

namespace {

constexpr const char* kLibraryName = "libcurl.so.4";

#define PYLO_CURL_FUNCTIONS(X)                                                                          \
    X(curl_global_init)                                                                                 \
    X(curl_easy_init)                                                                                   \
    X(curl_easy_cleanup)                                                                                \
    X(curl_easy_reset)                                                                                  \
    X(curl_easy_setopt)                                                                                 \
    X(curl_easy_getinfo)                                                                                \
    X(curl_easy_strerror)                                                                               \
    X(curl_multi_init)                                                                                  \
    X(curl_multi_cleanup)                                                                               \
    X(curl_multi_add_handle)                                                                            \
    X(curl_multi_remove_handle)                                                                         \
    X(curl_multi_perform)                                                                               \
    X(curl_multi_poll)                                                                                  \
    X(curl_multi_wakeup)                                                                                \
    X(curl_multi_info_read)                                                                             \
    X(curl_multi_strerror)                                                                              \
    X(curl_share_init)                                                                                  \
    X(curl_share_cleanup)                                                                               \
    X(curl_share_setopt)                                                                                \
    X(curl_slist_append)                                                                                \
    X(curl_slist_free_all)                                                                              \
    X(curl_mime_init)                                                                                   \
    X(curl_mime_free)                                                                                   \
    X(curl_mime_addpart)                                                                                \
    X(curl_mime_name)                                                                                   \
    X(curl_mime_filename)                                                                               \
    X(curl_mime_type)                                                                                   \
    X(curl_mime_data)                                                                                   \
    X(curl_mime_data_cb)                                                                                \
    X(curl_url)                                                                                         \
    X(curl_url_cleanup)                                                                                 \
    X(curl_url_set)                                                                                     \
    X(curl_url_get)                                                                                     \
    X(curl_url_strerror)                                                                                \
    X(curl_free)                                                                                        \
    X(curl_version_info)

// The library's functions; all null when it could not be opened (or lacks one of them).
struct Library {
#define PYLO_CURL_POINTER(name) decltype(&::name) name = nullptr;
    PYLO_CURL_FUNCTIONS(PYLO_CURL_POINTER)
#undef PYLO_CURL_POINTER
    std::string failure; // why it is not there
};

Library open_library() {
    Library lib;
    void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        lib.failure = why ? why : "dlopen failed";
    } else {
        bool complete = true;
#define PYLO_CURL_RESOLVE(name)                                                                         \
    lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));                             \
    if (!lib.name && complete) {                                                                        \
        complete = false;                                                                               \
        lib.failure = "it has no " #name;                                                               \
    }
        PYLO_CURL_FUNCTIONS(PYLO_CURL_RESOLVE)
#undef PYLO_CURL_RESOLVE
        if (!complete) {
            std::string failure = std::move(lib.failure);
            lib = Library{};
            lib.failure = std::move(failure);
        }
    }
    if (!lib.failure.empty()) {
        lib.failure = std::string("the HTTP library ") + kLibraryName + " could not be loaded: " + lib.failure;
        std::fprintf(stderr, "Pylo Desktop Client: %s\n", lib.failure.c_str());
    }
    return lib;
}

const Library& library() {
    static const Library lib = open_library();
    return lib;
}

} // namespace

extern "C" {

#define PYLO_CURL_CALL(name, fallback, ...)                                                             \
    const auto fn = library().name;                                                                     \
    if (!fn) return fallback;                                                                           \
    return fn(__VA_ARGS__);
#define PYLO_CURL_CALL_VOID(name, ...)                                                                  \
    if (const auto fn = library().name) fn(__VA_ARGS__);

CURLcode curl_global_init(long flags) { PYLO_CURL_CALL(curl_global_init, CURLE_FAILED_INIT, flags) }
CURL* curl_easy_init(void) { PYLO_CURL_CALL(curl_easy_init, nullptr) }
void curl_easy_cleanup(CURL* curl) { PYLO_CURL_CALL_VOID(curl_easy_cleanup, curl) }
void curl_easy_reset(CURL* curl) { PYLO_CURL_CALL_VOID(curl_easy_reset, curl) }

// The one argument is read with the type that libcurl reads for the option's range.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    const auto fn = library().curl_easy_setopt;
    if (!fn) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        rc = fn(curl, option, va_arg(args, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        rc = fn(curl, option, va_arg(args, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        rc = fn(curl, option, va_arg(args, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        rc = fn(curl, option, va_arg(args, curl_off_t));
    else
        rc = fn(curl, option, va_arg(args, void*));
    va_end(args);
    return rc;
}

// Every query takes a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    const auto fn = library().curl_easy_getinfo;
    if (!fn) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return fn(curl, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
    const Library& lib = library();
    if (!lib.curl_easy_strerror) return lib.failure.c_str();
    return lib.curl_easy_strerror(code);
}

CURLM* curl_multi_init(void) { PYLO_CURL_CALL(curl_multi_init, nullptr) }
CURLMcode curl_multi_cleanup(CURLM* multi) { PYLO_CURL_CALL(curl_multi_cleanup, CURLM_BAD_HANDLE, multi) }
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
    PYLO_CURL_CALL(curl_multi_add_handle, CURLM_BAD_HANDLE, multi, curl)
}
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
    PYLO_CURL_CALL(curl_multi_remove_handle, CURLM_BAD_HANDLE, multi, curl)
}
CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    PYLO_CURL_CALL(curl_multi_perform, CURLM_BAD_HANDLE, multi, running)
}
CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* ret) {
    PYLO_CURL_CALL(curl_multi_poll, CURLM_BAD_HANDLE, multi, extra_fds, extra_nfds, timeout_ms, ret)
}
CURLMcode curl_multi_wakeup(CURLM* multi) { PYLO_CURL_CALL(curl_multi_wakeup, CURLM_BAD_HANDLE, multi) }
CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
    PYLO_CURL_CALL(curl_multi_info_read, nullptr, multi, msgs_in_queue)
}
const char* curl_multi_strerror(CURLMcode code) {
    const Library& lib = library();
    if (!lib.curl_multi_strerror) return lib.failure.c_str();
    return lib.curl_multi_strerror(code);
}

CURLSH* curl_share_init(void) { PYLO_CURL_CALL(curl_share_init, nullptr) }
CURLSHcode curl_share_cleanup(CURLSH* share) { PYLO_CURL_CALL(curl_share_cleanup, CURLSHE_INVALID, share) }

// As libcurl reads them: an int for what to share, the two lock functions, a user pointer.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
    const auto fn = library().curl_share_setopt;
    if (!fn) return CURLSHE_INVALID;
    va_list args;
    va_start(args, option);
    CURLSHcode rc;
    switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
        rc = fn(share, option, va_arg(args, int));
        break;
    case CURLSHOPT_LOCKFUNC:
        rc = fn(share, option, va_arg(args, curl_lock_function));
        break;
    case CURLSHOPT_UNLOCKFUNC:
        rc = fn(share, option, va_arg(args, curl_unlock_function));
        break;
    case CURLSHOPT_USERDATA:
        rc = fn(share, option, va_arg(args, void*));
        break;
    default:
        rc = CURLSHE_BAD_OPTION;
        break;
    }
    va_end(args);
    return rc;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
    PYLO_CURL_CALL(curl_slist_append, nullptr, list, data)
}
void curl_slist_free_all(struct curl_slist* list) { PYLO_CURL_CALL_VOID(curl_slist_free_all, list) }

curl_mime* curl_mime_init(CURL* easy) { PYLO_CURL_CALL(curl_mime_init, nullptr, easy) }
void curl_mime_free(curl_mime* mime) { PYLO_CURL_CALL_VOID(curl_mime_free, mime) }
curl_mimepart* curl_mime_addpart(curl_mime* mime) { PYLO_CURL_CALL(curl_mime_addpart, nullptr, mime) }
CURLcode curl_mime_name(curl_mimepart* part, const char* name) {
    PYLO_CURL_CALL(curl_mime_name, CURLE_FAILED_INIT, part, name)
}
CURLcode curl_mime_filename(curl_mimepart* part, const char* filename) {
    PYLO_CURL_CALL(curl_mime_filename, CURLE_FAILED_INIT, part, filename)
}
CURLcode curl_mime_type(curl_mimepart* part, const char* mimetype) {
    PYLO_CURL_CALL(curl_mime_type, CURLE_FAILED_INIT, part, mimetype)
}
CURLcode curl_mime_data(curl_mimepart* part, const char* data, size_t datasize) {
    PYLO_CURL_CALL(curl_mime_data, CURLE_FAILED_INIT, part, data, datasize)
}
CURLcode curl_mime_data_cb(curl_mimepart* part, curl_off_t datasize, curl_read_callback readfunc,
                           curl_seek_callback seekfunc, curl_free_callback freefunc, void* arg) {
    PYLO_CURL_CALL(curl_mime_data_cb, CURLE_FAILED_INIT, part, datasize, readfunc, seekfunc, freefunc, arg)
}

CURLU* curl_url(void) { PYLO_CURL_CALL(curl_url, nullptr) }
void curl_url_cleanup(CURLU* handle) { PYLO_CURL_CALL_VOID(curl_url_cleanup, handle) }
CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
    PYLO_CURL_CALL(curl_url_set, CURLUE_BAD_HANDLE, handle, what, part, flags)
}
CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
    PYLO_CURL_CALL(curl_url_get, CURLUE_BAD_HANDLE, handle, what, part, flags)
}
const char* curl_url_strerror(CURLUcode code) {
    const Library& lib = library();
    if (!lib.curl_url_strerror) return lib.failure.c_str();
    return lib.curl_url_strerror(code);
}
void curl_free(void* p) { PYLO_CURL_CALL_VOID(curl_free, p) }
curl_version_info_data* curl_version_info(CURLversion age) { PYLO_CURL_CALL(curl_version_info, nullptr, age) }

#undef PYLO_CURL_CALL
#undef PYLO_CURL_CALL_VOID

} // extern "C"
