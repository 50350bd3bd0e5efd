#include "platform/protect.h"

#include "platform/fs.h"
#include "records/text.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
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

} // namespace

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

Result<std::string> unprotect_for_user(const std::filesystem::path& key_file, std::string_view blob) {
    if (blob.size() < kHeaderSize + kNonceSize + kTagSize || blob.substr(0, kMagic.size()) != kMagic ||
        static_cast<unsigned char>(blob[4]) != kVersion)
        return unprotect_failed();
    Key key;
    if (read_key(key_file, key) != KeyRead::Loaded) return unprotect_failed();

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

} // namespace pylo::platform
