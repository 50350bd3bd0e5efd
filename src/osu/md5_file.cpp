#include "osu/md5_file.h"

#include "platform/fs.h"
#include "records/text.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace pylo {

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

struct DigestContextFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// MD5 as the default provider implements it, looked up once: a lookup per digest costs about
// as much as hashing a small file. Null when the lookup fails (the digest then fails too).
const EVP_MD* md5_algorithm() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return md;
}

// A failure of the digest itself (out of memory inside OpenSSL); it has no errno of its own.
AppError digest_error() {
    return AppError::io("MD5 digest failed");
}

} // namespace

Result<std::string> md5_file_hex(const std::filesystem::path& path) {
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
    if (!file) return fs::io_error_errno(errno != 0 ? errno : EIO);
    // The chunk buffer below is the only buffer; the stream's own would copy every byte twice.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);

    std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
    if (!ctx || !md5_algorithm() || EVP_DigestInit_ex(ctx.get(), md5_algorithm(), nullptr) != 1)
        return digest_error();

    // Not zeroed: every byte used is read first.
    const auto chunk = std::make_unique_for_overwrite<unsigned char[]>(kChunkBytes);
    for (;;) {
        errno = 0;
        const std::size_t n = std::fread(chunk.get(), 1, kChunkBytes, file.get());
        if (n > 0 && EVP_DigestUpdate(ctx.get(), chunk.get(), n) != 1) return digest_error();
        if (n == kChunkBytes) continue;
        if (std::ferror(file.get())) return fs::io_error_errno(errno != 0 ? errno : EIO);
        break; // end of file
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &digest_len) != 1) return digest_error();
    return text::to_hex(std::span<const std::uint8_t>(digest, digest_len));
}

Result<std::string> md5_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (!md5_algorithm() ||
        EVP_Digest(bytes.data(), bytes.size(), digest, &digest_len, md5_algorithm(), nullptr) != 1)
        return digest_error();
    return text::to_hex(std::span<const std::uint8_t>(digest, digest_len));
}

bool md5_matches(std::string_view computed, std::string_view requested) {
    return text::iequals_ascii(computed, requested);
}

} // namespace pylo
