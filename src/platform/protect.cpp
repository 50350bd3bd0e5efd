#include "platform/protect.h"

#include "platform/fs.h"
#include "platform/keyring.h"
#include "records/text.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pylo::platform {

namespace {

constexpr std::string_view kMagic = "PYLO";
constexpr unsigned char kVersion = 1;
constexpr std::size_t kHeaderSize = 5; // magic and version, authenticated as associated data
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

AppError protect_failed() {
    return AppError::config("DPAPI CryptProtectData failed");
}
AppError unprotect_failed() {
    return AppError::config("DPAPI CryptUnprotectData failed");
}

// Key bytes, wiped when they go.
struct Key {
    std::array<unsigned char, kKeySize> bytes{};
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

enum class KeyRead : unsigned char { Loaded, Missing, Unusable };

// Whether the key is missing is decided by the one open(2): a second look at the name could see
// the key another creator linked in between and mistake the race for a damaged key.
KeyRead read_key(const std::filesystem::path& key_file, Key& key) {
    int fd = ::open(key_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? KeyRead::Missing : KeyRead::Unusable;
    struct stat st {};
    KeyRead result = KeyRead::Unusable;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // One byte more than a key, so a longer file is seen as damaged rather than cut.
        std::array<unsigned char, kKeySize + 1> raw{};
        std::size_t size = 0;
        while (size < raw.size()) {
            ssize_t n = ::read(fd, raw.data() + size, raw.size() - size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0) size = 0;
                break;
            }
            size += static_cast<std::size_t>(n);
        }
        if (size == kKeySize) {
            std::copy(raw.begin(), raw.begin() + kKeySize, key.bytes.begin());
            result = KeyRead::Loaded;
        }
        OPENSSL_cleanse(raw.data(), raw.size());
    }
    ::close(fd);
    return result;
}

bool write_all(int fd, const unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Creates the key file without ever showing a partial key: the new key is written and synced to
// a private temporary sibling, which is then hard-linked to the key file's name. link() fails if
// the name exists, so of two racing creators exactly one wins and the other adopts its key.
bool create_key(const std::filesystem::path& key_file, Key& key) {
    if (!fs::create_dir_all(key_file.parent_path()).ok()) return false;
    if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) return false;
    const std::filesystem::path temp = fs::temporary_sibling(key_file);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool written =
        ::fchmod(fd, 0600) == 0 && write_all(fd, key.bytes.data(), key.bytes.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        ::unlink(temp.c_str());
        return false;
    }
    int linked = ::link(temp.c_str(), key_file.c_str());
    int link_errno = errno;
    ::unlink(temp.c_str());
    if (linked == 0) return true;
    if (link_errno != EEXIST) return false;
    return read_key(key_file, key) == KeyRead::Loaded;
}

// The block for `plaintext` under `key`.
Result<std::string> seal(const Key& key, std::string_view plaintext) {
    std::string blob(kHeaderSize + kNonceSize + plaintext.size() + kTagSize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    std::copy(kMagic.begin(), kMagic.end(), out);
    out[4] = kVersion;
    unsigned char* nonce = out + kHeaderSize;
    unsigned char* cipher = nonce + kNonceSize;
    unsigned char* tag = cipher + plaintext.size();
    if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return protect_failed();

    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, out, static_cast<int>(kHeaderSize)) != 1)
        return protect_failed();
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1)
        return protect_failed();
    if (EVP_EncryptFinal_ex(ctx.get(), cipher + plaintext.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1)
        return protect_failed();
    return blob;
}

bool well_formed(std::string_view blob) {
    return blob.size() >= kHeaderSize + kNonceSize + kTagSize && blob.substr(0, kMagic.size()) == kMagic &&
           static_cast<unsigned char>(blob[4]) == kVersion;
}

// The plaintext of a well-formed block under `key`.
Result<std::string> open_sealed(const Key& key, std::string_view blob) {
    const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
    const unsigned char* nonce = in + kHeaderSize;
    const unsigned char* cipher = nonce + kNonceSize;
    std::size_t cipher_size = blob.size() - kHeaderSize - kNonceSize - kTagSize;
    // The tag is handed to OpenSSL through a non-const pointer; give it a copy.
    std::array<unsigned char, kTagSize> tag{};
    std::copy(cipher + cipher_size, cipher + cipher_size + kTagSize, tag.begin());

    std::string plain(cipher_size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool opened =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, in, static_cast<int>(kHeaderSize)) == 1 &&
        (cipher_size == 0 ||
         EVP_DecryptUpdate(ctx.get(), out, &len, cipher, static_cast<int>(cipher_size)) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out + cipher_size, &len) == 1;
    if (!opened) {
        // Nothing of an unauthenticated decryption leaves this function.
        OPENSSL_cleanse(plain.data(), plain.size());
        return unprotect_failed();
    }
    return plain;
}

// Holds an exclusive lock on a folder (flock) while it lives, so that two processes never look
// for a missing key and store one each; without the folder, no lock.
class FolderLock {
  public:
    explicit FolderLock(const std::filesystem::path& dir)
        : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_); // releases the lock
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

  private:
    int fd_;
};

// Wipes a keyring answer's key when it goes.
struct WipedLookup {
    KeyringLookup lookup;
    ~WipedLookup() { OPENSSL_cleanse(lookup.key.data(), lookup.key.size()); }
};

bool same_key(const std::string& stored, const Key& key) {
    return stored.size() == kKeySize && CRYPTO_memcmp(stored.data(), key.bytes.data(), kKeySize) == 0;
}

// Stores `key` as the item, then reads it back: whether the keyring now holds exactly it.
bool store_checked(const KeyringItem& item, const Key& key) {
    if (keyring_store_key(item, std::string_view(reinterpret_cast<const char*>(key.bytes.data()), kKeySize)) !=
        KeyringAnswer::Found)
        return false;
    WipedLookup back{keyring_find_key(item)};
    return back.lookup.answer == KeyringAnswer::Found && same_key(back.lookup.key, key);
}

} // namespace

AppError keyring_unavailable_error() {
    return AppError::config("the desktop keyring that protects Pylo's secrets is locked or not answering: unlock "
                            "the desktop keyring (sign in to the desktop again, or open Passwords and Keys), then "
                            "try again")
        .with_code(AppError::Code::KeyringUnavailable);
}

Result<std::string> protect_for_user(const std::filesystem::path& key_file, std::string_view plaintext) {
    Key key;
    switch (read_key(key_file, key)) {
    case KeyRead::Loaded:
        break;
    case KeyRead::Missing:
        if (!create_key(key_file, key)) return protect_failed();
        break;
    case KeyRead::Unusable:
        return protect_failed();
    }
    return seal(key, plaintext);
}

Result<std::string> unprotect_for_user(const std::filesystem::path& key_file, std::string_view blob) {
    if (!well_formed(blob)) return unprotect_failed();
    Key key;
    if (read_key(key_file, key) != KeyRead::Loaded) return unprotect_failed();
    return open_sealed(key, blob);
}

enum class UserProtection::Use : unsigned char {
    File,        // the key file, as protect_for_user
    Key,         // the keyring's key, copied out
    Absent,      // the keyring holds no key and there is no key file
    Unavailable, // the keyring cannot be asked now
    Failed,      // a key that cannot be used (a damaged key file or item), or no key could be made
};

UserProtection::UserProtection(std::filesystem::path key_file, std::filesystem::path data_folder)
    : key_file_(std::move(key_file)), data_folder_(std::move(data_folder)) {}

UserProtection::~UserProtection() { OPENSSL_cleanse(key_.data(), key_.size()); }

ProtectionKeyPlace UserProtection::place() const {
    std::lock_guard lock(mu_);
    return place_;
}

ProtectionKeyPlace UserProtection::open() {
    Key key;
    (void)acquire(false, key.bytes);
    return place();
}

UserProtection::Use UserProtection::acquire(bool create, std::array<unsigned char, 32>& key) {
    auto known = [&]() -> std::optional<Use> {
        std::lock_guard lock(mu_);
        if (place_ == ProtectionKeyPlace::KeyFile) return Use::File;
        if (key_loaded_) {
            key = key_;
            return Use::Key;
        }
        if (place_ == ProtectionKeyPlace::Keyring && !create) return Use::Absent;
        return std::nullopt;
    };
    if (auto use = known()) return *use;
    if (!session_bus_named()) {
        std::lock_guard lock(mu_);
        place_ = ProtectionKeyPlace::KeyFile;
        return Use::File;
    }
    if (!keyring_may_wait_here()) return Use::Unavailable;
    std::lock_guard asking(ask_mu_);
    if (auto use = known()) return *use;
    return ask(create, key);
}

UserProtection::Use UserProtection::ask(bool create, std::array<unsigned char, 32>& out) {
    auto set_place = [this](ProtectionKeyPlace place) {
        std::lock_guard lock(mu_);
        place_ = place;
    };
    auto remember = [this, &out](const Key& key) {
        std::lock_guard lock(mu_);
        key_ = key.bytes;
        key_loaded_ = true;
        place_ = ProtectionKeyPlace::Keyring;
        out = key.bytes;
        return Use::Key;
    };
    if (create) (void)fs::create_dir_all(key_file_.parent_path());
    FolderLock lock(key_file_.parent_path());
    const KeyringItem item{data_folder_};
    WipedLookup found{keyring_find_key(item)};
    Key file_key;
    switch (found.lookup.answer) {
    case KeyringAnswer::NoService:
        set_place(ProtectionKeyPlace::KeyFile);
        return Use::File;
    case KeyringAnswer::Unavailable:
        set_place(ProtectionKeyPlace::KeyringUnavailable);
        return Use::Unavailable;
    case KeyringAnswer::Found: {
        set_place(ProtectionKeyPlace::Keyring);
        if (found.lookup.key.size() != kKeySize) return Use::Failed;
        Key key;
        std::copy(found.lookup.key.begin(), found.lookup.key.end(), key.bytes.begin());
        // A move into the keyring that ended before the file went.
        if (read_key(key_file_, file_key) == KeyRead::Loaded && same_key(found.lookup.key, file_key))
            ::unlink(key_file_.c_str());
        return remember(key);
    }
    case KeyringAnswer::NotFound:
        break;
    }
    switch (read_key(key_file_, file_key)) {
    case KeyRead::Unusable:
        set_place(ProtectionKeyPlace::Keyring);
        return Use::Failed;
    case KeyRead::Loaded:
        // The key file goes only once the keyring holds the same key.
        if (!store_checked(item, file_key)) {
            set_place(ProtectionKeyPlace::KeyringUnavailable);
            return Use::Unavailable;
        }
        ::unlink(key_file_.c_str());
        return remember(file_key);
    case KeyRead::Missing:
        break;
    }
    set_place(ProtectionKeyPlace::Keyring);
    if (!create) return Use::Absent;
    Key key;
    if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) return Use::Failed;
    if (!store_checked(item, key)) {
        set_place(ProtectionKeyPlace::KeyringUnavailable);
        return Use::Unavailable;
    }
    return remember(key);
}

Result<std::string> UserProtection::protect(std::string_view plaintext) {
    Key key;
    switch (acquire(true, key.bytes)) {
    case Use::File:
        return protect_for_user(key_file_, plaintext);
    case Use::Key:
        return seal(key, plaintext);
    case Use::Unavailable:
        return keyring_unavailable_error();
    case Use::Absent:
    case Use::Failed:
        break;
    }
    return protect_failed();
}

Result<std::string> UserProtection::unprotect(std::string_view blob) {
    if (!well_formed(blob)) return unprotect_failed();
    Key key;
    switch (acquire(false, key.bytes)) {
    case Use::File:
        return unprotect_for_user(key_file_, blob);
    case Use::Key:
        return open_sealed(key, blob);
    case Use::Unavailable:
        return keyring_unavailable_error();
    case Use::Absent:
    case Use::Failed:
        break;
    }
    return unprotect_failed();
}

} // namespace pylo::platform
