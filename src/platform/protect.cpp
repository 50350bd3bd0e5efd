#include "platform/protect.h"

#include "platform/fs.h"
#include "platform/keyring.h"
#include "records/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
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
constexpr unsigned char kVersionWithoutId = 1; // earlier versions' blocks: magic and version
constexpr unsigned char kVersion = 2;
constexpr std::size_t kKeyIdSize = 8;
// Where the key that made a block lives: a key file, or the desktop's keyring.
constexpr unsigned char kFromKeyFile = 'F';
constexpr unsigned char kFromKeyring = 'K';
// Magic, version, the key's place and id, authenticated as associated data (version 1: magic
// and version).
constexpr std::size_t kHeaderSize = 6 + kKeyIdSize;
constexpr std::size_t kHeaderSizeWithoutId = 5;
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

// Damaged: something is there that is no key (a file of another size, not a regular file);
// Unusable: it could not be read now (permissions, an input/output error, no descriptor left).
enum class KeyRead : unsigned char { Loaded, Missing, Damaged, Unusable };

// Whether the key is missing is decided by the one open(2): a second look at the name could see
// the key another creator linked in between and mistake the race for a damaged key.
KeyRead read_key(const std::filesystem::path& key_file, Key& key) {
    int fd = ::open(key_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return KeyRead::Missing;
        return errno == ELOOP || errno == ENXIO || errno == EISDIR ? KeyRead::Damaged : KeyRead::Unusable;
    }
    struct stat st {};
    KeyRead result = KeyRead::Unusable;
    const bool stated = ::fstat(fd, &st) == 0;
    if (stated && !S_ISREG(st.st_mode)) result = KeyRead::Damaged;
    if (stated && S_ISREG(st.st_mode)) {
        // One byte more than a key, so a longer file is seen as damaged rather than cut.
        std::array<unsigned char, kKeySize + 1> raw{};
        std::size_t size = 0;
        bool read_failed = false;
        while (size < raw.size()) {
            ssize_t n = ::read(fd, raw.data() + size, raw.size() - size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0) {
                    size = 0;
                    read_failed = true;
                }
                break;
            }
            size += static_cast<std::size_t>(n);
        }
        if (size == kKeySize) {
            std::copy(raw.begin(), raw.begin() + kKeySize, key.bytes.begin());
            result = KeyRead::Loaded;
        } else if (!read_failed) {
            result = KeyRead::Damaged;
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

using KeyId = std::array<unsigned char, kKeyIdSize>;

// Names a key without telling anything of it: the start of SHA-256 over a label and the key.
KeyId key_id(const Key& key) {
    static constexpr std::string_view kLabel = "pylo protection key id";
    std::array<unsigned char, 32> digest{};
    unsigned int size = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx) {
        (void)(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
               EVP_DigestUpdate(ctx, kLabel.data(), kLabel.size()) == 1 &&
               EVP_DigestUpdate(ctx, key.bytes.data(), key.bytes.size()) == 1 &&
               EVP_DigestFinal_ex(ctx, digest.data(), &size) == 1);
        EVP_MD_CTX_free(ctx);
    }
    KeyId id{};
    std::copy(digest.begin(), digest.begin() + kKeyIdSize, id.begin());
    return id;
}

// The block for `plaintext` under `key`, which lives in `from`.
Result<std::string> seal(const Key& key, std::string_view plaintext, unsigned char from) {
    std::string blob(kHeaderSize + kNonceSize + plaintext.size() + kTagSize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    std::copy(kMagic.begin(), kMagic.end(), out);
    out[4] = kVersion;
    out[5] = from;
    const KeyId id = key_id(key);
    std::copy(id.begin(), id.end(), out + 6);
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

std::size_t header_size(std::string_view blob) {
    return static_cast<unsigned char>(blob[4]) == kVersion ? kHeaderSize : kHeaderSizeWithoutId;
}

bool well_formed(std::string_view blob) {
    if (blob.size() < kHeaderSizeWithoutId || blob.substr(0, kMagic.size()) != kMagic) return false;
    const auto version = static_cast<unsigned char>(blob[4]);
    if (version != kVersion && version != kVersionWithoutId) return false;
    if (blob.size() < header_size(blob) + kNonceSize + kTagSize) return false;
    return version == kVersionWithoutId || static_cast<unsigned char>(blob[5]) == kFromKeyFile ||
           static_cast<unsigned char>(blob[5]) == kFromKeyring;
}

// Whether the well-formed block may be under `key`: its id names it, or it names none.
bool may_be_under(const KeyId& id, std::string_view blob) {
    if (static_cast<unsigned char>(blob[4]) != kVersion) return true;
    return std::equal(id.begin(), id.end(), reinterpret_cast<const unsigned char*>(blob.data()) + 6);
}

bool names_a_key(std::string_view blob) { return static_cast<unsigned char>(blob[4]) == kVersion; }

// A block made under a key file: where that file does not open it, its key is lost (a key file
// goes only once its blocks are protected under the keyring's key).
bool from_key_file(std::string_view blob) { return names_a_key(blob) && static_cast<unsigned char>(blob[5]) == kFromKeyFile; }

// The plaintext of a well-formed block under `key`.
Result<std::string> open_sealed(const Key& key, std::string_view blob) {
    const std::size_t header = header_size(blob);
    const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
    const unsigned char* nonce = in + header;
    const unsigned char* cipher = nonce + kNonceSize;
    std::size_t cipher_size = blob.size() - header - kNonceSize - kTagSize;
    // The tag is handed to OpenSSL through a non-const pointer; give it a copy.
    std::array<unsigned char, kTagSize> tag{};
    std::copy(cipher + cipher_size, cipher + cipher_size + kTagSize, tag.begin());

    std::string plain(cipher_size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool opened =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, in, static_cast<int>(header)) == 1 &&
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

// Stores `key` as the item, then reads it back: Found when the keyring now holds exactly it.
KeyringAnswer store_checked(const KeyringItem& item, const Key& key) {
    KeyringAnswer stored =
        keyring_store_key(item, std::string_view(reinterpret_cast<const char*>(key.bytes.data()), kKeySize));
    if (stored != KeyringAnswer::Found) return stored;
    WipedLookup back{keyring_find_key(KeyringItem{item.secrets_id, {}, {}})};
    if (back.lookup.answer != KeyringAnswer::Found) return back.lookup.answer;
    return same_key(back.lookup.key, key) ? KeyringAnswer::Found : KeyringAnswer::Failed;
}

std::string read_secrets_id(const std::filesystem::path& file) {
    auto text = fs::read_file(file);
    if (!text.ok()) return {};
    std::string id(text::trim(text.value()));
    return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos ? id : std::string();
}

bool write_secrets_id(const std::filesystem::path& file, const std::string& id) {
    return fs::create_dir_all(file.parent_path()).ok() && fs::write_file_atomic(file, id + "\n", 0600).ok();
}

// The identifier beside the secrets, made (at random) when there is none. Empty when it cannot
// be written.
std::string ensure_secrets_id(const std::filesystem::path& file) {
    std::string id = read_secrets_id(file);
    if (!id.empty()) return id;
    std::array<unsigned char, 16> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return {};
    id = text::to_hex(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    if (!write_secrets_id(file, id)) return {};
    return id;
}

std::mutex g_set_aside_mu;
std::vector<SetAsideKeyFile> g_set_aside; // guarded by g_set_aside_mu

// Moves a damaged key file out of the way, under the folder's lock and only while it still reads
// as damaged (a racing creator may have set it aside and made a new key meanwhile): to
// "protection.key.damaged", or ".damaged.1", ".damaged.2", ... when that is taken. False when it
// could not be moved.
bool set_aside_damaged_key(const std::filesystem::path& key_file) {
    FolderLock lock(key_file.parent_path());
    Key again;
    const KeyRead now = read_key(key_file, again);
    if (now == KeyRead::Missing || now == KeyRead::Loaded) return true;
    if (now != KeyRead::Damaged) return false;
    std::filesystem::path target = key_file;
    target += ".damaged";
    for (int n = 1; n <= 100; ++n) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0) break;
        target = key_file;
        target += ".damaged." + std::to_string(n);
    }
    if (::rename(key_file.c_str(), target.c_str()) != 0) return false;
    std::lock_guard notes(g_set_aside_mu);
    g_set_aside.push_back(SetAsideKeyFile{key_file, target});
    return true;
}

} // namespace

std::vector<SetAsideKeyFile> take_set_aside_key_files() {
    std::lock_guard lock(g_set_aside_mu);
    std::vector<SetAsideKeyFile> out;
    out.swap(g_set_aside);
    return out;
}

DesktopKeyringNames desktop_keyring_names() {
    // A list such as "ubuntu:GNOME" or "KDE"; the first desktop named that we know counts.
    const char* env = std::getenv("XDG_CURRENT_DESKTOP");
    std::string_view desktops = env ? env : "";
    while (!desktops.empty()) {
        const std::size_t colon = desktops.find(':');
        std::string name(desktops.substr(0, colon));
        desktops = colon == std::string_view::npos ? std::string_view() : desktops.substr(colon + 1);
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (name == "GNOME" || name.starts_with("GNOME-"))
            return {"GNOME Keyring", "Passwords and Keys", "a login keyring, in Passwords and Keys"};
        if (name == "KDE") return {"KDE Wallet", "KDE Wallet Manager", "a default wallet, in KDE Wallet Manager"};
    }
    return {"your desktop's keyring", "your desktop's password manager",
            "a default keyring, in your desktop's password manager"};
}

AppError keyring_error(AppError::Code code) {
    const DesktopKeyringNames names = desktop_keyring_names();
    switch (code) {
    case AppError::Code::KeyringLocked:
        return AppError::config(fmt::format("the desktop keyring that holds Pylo's key is locked: choose Unlock and "
                                            "give the keyring's password when it asks (or unlock it in {}), then try "
                                            "again",
                                            names.manager))
            .with_code(code);
    case AppError::Code::KeyringNotRunning:
        return AppError::config(fmt::format("the desktop keyring that holds Pylo's key is not running: the saved "
                                            "sign-in cannot be read in this run; start {} and restart Pylo, or sign in "
                                            "again to keep it in a key file until then",
                                            names.keyring))
            .with_code(code);
    case AppError::Code::KeyringNoDefault:
        return AppError::config(fmt::format("the desktop keyring has no default keyring to hold Pylo's key: create "
                                            "one ({}); until then Pylo keeps its key in the key file in the config "
                                            "folder",
                                            names.new_default))
            .with_code(code);
    default:
        break;
    }
    return AppError::config(fmt::format("the desktop keyring that holds Pylo's key is not answering: restart {} (or "
                                        "sign out of the desktop and in again), then try again in a minute",
                                        names.keyring))
        .with_code(AppError::Code::KeyringNotAnswering);
}

bool secret_unavailable(const AppError& error) {
    switch (error.code()) {
    case AppError::Code::KeyringLocked:
    case AppError::Code::KeyringNotRunning:
    case AppError::Code::KeyringNoDefault:
    case AppError::Code::KeyringNotAnswering:
        return true;
    default:
        return false;
    }
}

Result<std::string> protect_for_user(const std::filesystem::path& key_file, std::string_view plaintext) {
    Key key;
    switch (read_key(key_file, key)) {
    case KeyRead::Loaded:
        break;
    case KeyRead::Missing:
        if (!create_key(key_file, key)) return protect_failed();
        break;
    case KeyRead::Damaged:
        // What it sealed is lost already; new secrets go under a new key, the old file is kept
        // beside it for whoever wants to look at it.
        if (!set_aside_damaged_key(key_file) || !create_key(key_file, key)) return protect_failed();
        break;
    case KeyRead::Unusable:
        return protect_failed();
    }
    return seal(key, plaintext, kFromKeyFile);
}

Result<std::string> unprotect_for_user(const std::filesystem::path& key_file, std::string_view blob) {
    if (!well_formed(blob)) return unprotect_failed();
    Key key;
    if (read_key(key_file, key) != KeyRead::Loaded) return unprotect_failed();
    return open_sealed(key, blob);
}

// What the keyring gave, as far as this run knows.
enum class UserProtection::Ring : unsigned char {
    NotAsked,
    NoService,    // no Secret Service: the key file
    NoDefault,    // no item and no default collection for one: the key file for new blocks
    Locked,       // asked again at the next call
    NotAnswering, // remembered until not_answering_until_
    Failed,       // asked again at the next call
    Missing,      // the service answered: it holds no key for these secrets
    Loaded,       // key_ holds the keyring's key
};

UserProtection::UserProtection(std::filesystem::path key_file, std::filesystem::path data_folder,
                               BlockRewriter rewriter, BlockReader reader)
    : key_file_(std::move(key_file)), data_folder_(std::move(data_folder)), rewriter_(std::move(rewriter)),
      reader_(std::move(reader)), ring_(Ring::NotAsked) {}

UserProtection::~UserProtection() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::filesystem::path UserProtection::secrets_id_file() const { return key_file_.parent_path() / "secrets-id"; }

ProtectionKeyPlace UserProtection::place() const {
    std::lock_guard lock(mu_);
    switch (ring_) {
    case Ring::NotAsked: return ProtectionKeyPlace::NotAsked;
    case Ring::NoService: return ProtectionKeyPlace::KeyFile;
    case Ring::NoDefault: return ProtectionKeyPlace::KeyringNoDefault;
    case Ring::Locked: return ProtectionKeyPlace::KeyringLocked;
    case Ring::NotAnswering:
    case Ring::Failed: return ProtectionKeyPlace::KeyringNotAnswering;
    case Ring::Missing:
    case Ring::Loaded: return ProtectionKeyPlace::Keyring;
    }
    return ProtectionKeyPlace::NotAsked;
}

bool UserProtection::asking(KeyringPrompt prompt) const {
    std::lock_guard lock(mu_);
    return asking_ && (prompt == KeyringPrompt::Allowed || !asking_with_prompt_);
}

bool UserProtection::when_answered(KeyringPrompt prompt, std::function<void()> answered,
                                   std::chrono::steady_clock::time_point& until) {
    std::lock_guard lock(mu_);
    if (!(asking_ && (prompt == KeyringPrompt::Allowed || !asking_with_prompt_))) return false;
    until = asking_until_;
    answer_waiters_.push_back(std::move(answered));
    return true;
}

ProtectionKeyPlace UserProtection::open(KeyringPrompt prompt) {
    Key key;
    (void)ring(false, prompt, KeyWait::Allowed, key.bytes);
    return place();
}

UserProtection::Ring UserProtection::ring(bool create, KeyringPrompt prompt, KeyWait wait,
                                          std::array<unsigned char, 32>& key) {
    std::unique_lock lock(mu_);
    const bool by_user = prompt == KeyringPrompt::Allowed;
    auto settled = [&] {
        switch (ring_) {
        case Ring::Loaded:
        case Ring::NoService:
            return true;
        case Ring::NoDefault:
            return !by_user;
        case Ring::Missing:
            return !create && !by_user;
        case Ring::NotAnswering:
            // The user's action too: a silent keyring is not asked again meanwhile.
            return std::chrono::steady_clock::now() < not_answering_until_;
        case Ring::NotAsked:
        case Ring::Locked:
        case Ring::Failed:
            return false;
        }
        return false;
    };
    auto answer = [&] {
        if (ring_ == Ring::Loaded) key = key_;
        return ring_;
    };
    for (;;) {
        if (settled()) return answer();
        if (!session_bus_named()) {
            ring_ = Ring::NoService;
            return answer();
        }
        if (wait == KeyWait::Never || !keyring_may_wait_here()) return ring_ == Ring::NotAsked ? Ring::NotAnswering : ring_;
        if (!asking_) break;
        // Another thread asks: its answer is ours too. A prompt waits for the user, who may take
        // minutes: meanwhile the keyring is as it was.
        if (asking_with_prompt_ && !by_user) return ring_ == Ring::NotAsked ? Ring::Locked : ring_;
        const std::uint64_t seen = answers_;
        answered_.wait_until(lock, asking_until_, [&] { return answers_ != seen; });
        if (answers_ == seen) return Ring::NotAnswering;
        // A key made is ours to make; any other answer is shared as it stands.
        if (!(ring_ == Ring::Missing && create) && !(by_user && (ring_ == Ring::Locked || ring_ == Ring::NoDefault)))
            return answer();
    }
    asking_ = true;
    asking_with_prompt_ = by_user;
    asking_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(5) +
                    (by_user ? std::chrono::duration_cast<std::chrono::seconds>(kKeyringPromptTimeout) + 3 * kKeyringTimeout
                             : 3 * kKeyringTimeout);
    lock.unlock();
    const Ring got = ask(create, prompt);
    lock.lock();
    ring_ = got;
    if (got == Ring::NotAnswering) not_answering_until_ = std::chrono::steady_clock::now() + kKeyringNotAnsweringMemory;
    asking_ = false;
    asking_with_prompt_ = false;
    ++answers_;
    answered_.notify_all();
    std::vector<std::function<void()>> waiters;
    waiters.swap(answer_waiters_);
    const Ring out = answer();
    lock.unlock();
    for (auto& told : waiters) told();
    return out;
}

void UserProtection::take_key(const std::string& key) {
    std::lock_guard lock(mu_);
    std::copy(key.begin(), key.end(), key_.begin());
}

// Under the folder lock: the key file's blocks, protected again under the keyring's key, then
// the file goes. A block the file's key does not open is left as it is.
void UserProtection::retire_key_file() {
    Key file_key;
    if (read_key(key_file_, file_key) != KeyRead::Loaded) return;
    Key ring_key;
    {
        std::lock_guard lock(mu_);
        ring_key.bytes = key_;
    }
    // Every block the file's key opens is made again as the keyring's (under the same key when
    // the file's key moved into the keyring), so that none names a key file that is gone.
    if (rewriter_) {
        const KeyId file_id = key_id(file_key);
        bool resealed = true;
        const BlockRewrap rewrap = [&](std::string_view blob) -> std::optional<std::string> {
            if (!well_formed(blob) || (names_a_key(blob) && !from_key_file(blob)) || !may_be_under(file_id, blob))
                return std::nullopt;
            Result<std::string> plain = open_sealed(file_key, blob);
            if (!plain.ok()) return std::nullopt;
            Result<std::string> again = seal(ring_key, plain.value(), kFromKeyring);
            OPENSSL_cleanse(plain.value().data(), plain.value().size());
            if (!again.ok()) {
                resealed = false; // left under the file's key, which must stay
                return std::nullopt;
            }
            return std::move(again).value();
        };
        // The file goes while the store's writes wait, so that a block a writer sealed under
        // it meanwhile is either among those moved or sealed again by that writer (current()).
        (void)rewriter_(rewrap, [&] {
            if (resealed) ::unlink(key_file_.c_str()); // else it stays until every block is moved
        });
        return;
    } else if (CRYPTO_memcmp(file_key.bytes.data(), ring_key.bytes.data(), kKeySize) != 0) {
        return; // nobody can rewrite the blocks: the file stays
    }
    ::unlink(key_file_.c_str());
}

UserProtection::Ring UserProtection::ask(bool create, KeyringPrompt prompt) {
    auto ring_of = [](KeyringAnswer answer) {
        switch (answer) {
        case KeyringAnswer::NoService: return Ring::NoService;
        case KeyringAnswer::Locked: return Ring::Locked;
        case KeyringAnswer::NoDefault: return Ring::NoDefault;
        case KeyringAnswer::NotAnswering: return Ring::NotAnswering;
        case KeyringAnswer::NotFound: return Ring::Missing;
        case KeyringAnswer::Failed:
        case KeyringAnswer::Found: break;
        }
        return Ring::Failed;
    };
    if (prompt == KeyringPrompt::Allowed) {
        // The user asked for what needs the key: the keyring's own prompt, to unlock where it is
        // or goes.
        const KeyringAnswer unlocked =
            keyring_unlock(KeyringItem{read_secrets_id(secrets_id_file()), data_folder_, {}}, KeyringPrompt::Allowed);
        if (unlocked != KeyringAnswer::Found) return ring_of(unlocked);
    }
    if (create) (void)fs::create_dir_all(key_file_.parent_path());
    FolderLock lock(key_file_.parent_path());
    const std::filesystem::path id_file = secrets_id_file();
    KeyringItem item{read_secrets_id(id_file), data_folder_, {}};
    WipedLookup found{keyring_find_key(item)};
    bool by_blocks = false;
    if (found.lookup.answer == KeyringAnswer::NotFound) {
        // The identifier is gone, damaged or names no item (a folder restored without it): the
        // blocks name the key that made them, and that key, not a new one, is theirs.
        for (const KeyId& id : keyring_block_ids()) {
            WipedLookup named{keyring_find_key_by_id(text::to_hex(std::string_view(
                                                         reinterpret_cast<const char*>(id.data()), id.size())),
                                                     [&id](std::string_view key) {
                                                         if (key.size() != kKeySize) return false;
                                                         Key candidate;
                                                         std::copy(key.begin(), key.end(), candidate.bytes.begin());
                                                         return key_id(candidate) == id;
                                                     })};
            if (named.lookup.answer == KeyringAnswer::NotFound) continue;
            // Locked or silent: no new key while the blocks' own may still be there.
            if (named.lookup.answer != KeyringAnswer::Found) return ring_of(named.lookup.answer);
            std::swap(found.lookup, named.lookup);
            by_blocks = true;
            break;
        }
    }
    switch (found.lookup.answer) {
    case KeyringAnswer::Found: {
        if (found.lookup.key.size() != kKeySize) return Ring::Failed;
        Key loaded;
        std::copy(found.lookup.key.begin(), found.lookup.key.end(), loaded.bytes.begin());
        const KeyId loaded_id = key_id(loaded);
        item.key_id = text::to_hex(std::string_view(reinterpret_cast<const char*>(loaded_id.data()), kKeyIdSize));
        if (by_blocks) {
            // The identifier beside the secrets is the item's again (where it has none that can
            // be, the item is given the one beside the secrets, made where there is none).
            const std::string& theirs = found.lookup.secrets_id;
            const bool usable = theirs.size() == 32 && theirs.find_first_not_of("0123456789abcdef") == std::string::npos;
            item.secrets_id = usable && write_secrets_id(id_file, theirs) ? theirs : std::string();
        }
        if (found.lookup.earlier || item.secrets_id.empty()) {
            // An earlier version's item, found by the data folder's path: from now on it is found
            // by the identifier beside the secrets. Best effort: until then, by the path again.
            item.secrets_id = ensure_secrets_id(id_file);
            if (!item.secrets_id.empty()) (void)keyring_rekey_item(found.lookup.path, item);
        } else if (found.lookup.key_id != item.key_id) {
            // An item made before items named their key: named now, so that losing the
            // identifier later loses nothing. Best effort.
            (void)keyring_rekey_item(found.lookup.path, item);
        }
        take_key(found.lookup.key);
        {
            std::lock_guard state(mu_);
            ring_ = Ring::Loaded;
        }
        retire_key_file();
        return Ring::Loaded;
    }
    case KeyringAnswer::NotFound:
        break;
    default:
        return ring_of(found.lookup.answer);
    }
    Key key;
    const bool from_file = read_key(key_file_, key) == KeyRead::Loaded;
    if (!from_file) {
        if (!create) return Ring::Missing;
        if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) return Ring::Failed;
    }
    item.secrets_id = ensure_secrets_id(id_file);
    if (item.secrets_id.empty()) return Ring::Failed;
    {
        const KeyId id = key_id(key);
        item.key_id = text::to_hex(std::string_view(reinterpret_cast<const char*>(id.data()), kKeyIdSize));
    }
    // The key file goes only once the keyring holds the same key.
    const KeyringAnswer stored = store_checked(item, key);
    if (stored != KeyringAnswer::Found) return stored == KeyringAnswer::NotFound ? Ring::Failed : ring_of(stored);
    {
        std::lock_guard state(mu_);
        key_ = key.bytes;
        ring_ = Ring::Loaded;
    }
    if (from_file) retire_key_file();
    return Ring::Loaded;
}

Result<std::string> UserProtection::protect(std::string_view plaintext) {
    Key key;
    switch (ring(true, KeyringPrompt::Never, KeyWait::Allowed, key.bytes)) {
    case Ring::Loaded:
        return seal(key, plaintext, kFromKeyring);
    case Ring::NoService:
    case Ring::NoDefault:
        return protect_for_user(key_file_, plaintext);
    case Ring::Locked:
        return keyring_error(AppError::Code::KeyringLocked);
    case Ring::NotAsked:
    case Ring::NotAnswering:
    case Ring::Failed:
        return keyring_error(AppError::Code::KeyringNotAnswering);
    case Ring::Missing:
        break;
    }
    return protect_failed();
}

// The keys the stored blocks made under the keyring name, each once, in the store's order.
std::vector<KeyId> UserProtection::keyring_block_ids() const {
    std::vector<KeyId> ids;
    if (!reader_) return ids;
    reader_([&ids](std::string_view blob) {
        if (!well_formed(blob) || !names_a_key(blob) || from_key_file(blob)) return;
        KeyId id{};
        std::copy(blob.begin() + 6, blob.begin() + 6 + kKeyIdSize, id.begin());
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    });
    return ids;
}

bool UserProtection::current(std::string_view blob) const {
    if (!well_formed(blob) || !from_key_file(blob)) return true;
    Key file_key;
    return read_key(key_file_, file_key) == KeyRead::Loaded && may_be_under(key_id(file_key), blob);
}

Result<std::string> UserProtection::unprotect(std::string_view blob, KeyWait wait) {
    if (!well_formed(blob)) return unprotect_failed();
    // A key file beside the secrets opens its own blocks without the keyring.
    {
        Key file_key;
        if (read_key(key_file_, file_key) == KeyRead::Loaded && may_be_under(key_id(file_key), blob)) {
            Result<std::string> plain = open_sealed(file_key, blob);
            if (plain.ok() || names_a_key(blob)) return plain;
        }
    }
    Key key;
    if (from_key_file(blob)) {
        // Its key file is gone or was replaced; its key may have moved into the keyring, which
        // is not asked for it (such a block is rewritten when the key moves).
        if (ring(false, KeyringPrompt::Never, KeyWait::Never, key.bytes) == Ring::Loaded &&
            may_be_under(key_id(key), blob))
            return open_sealed(key, blob);
        return unprotect_failed();
    }
    switch (ring(false, KeyringPrompt::Never, wait, key.bytes)) {
    case Ring::Loaded:
        if (!may_be_under(key_id(key), blob)) return unprotect_failed(); // under a key that is gone
        return open_sealed(key, blob);
    case Ring::Missing:
        return unprotect_failed(); // the keyring answered: it holds no key for these secrets
    case Ring::NoService:
        return keyring_error(AppError::Code::KeyringNotRunning);
    case Ring::NoDefault:
        return keyring_error(AppError::Code::KeyringNoDefault);
    case Ring::Locked:
        return keyring_error(AppError::Code::KeyringLocked);
    case Ring::NotAsked:
    case Ring::NotAnswering:
    case Ring::Failed:
        break;
    }
    return keyring_error(AppError::Code::KeyringNotAnswering);
}

} // namespace pylo::platform
