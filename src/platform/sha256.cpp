/*
 * Runs the data through one OpenSSL digest context, which the object owns from constructor to
 * destructor.
 */
#include "platform/sha256.h"

#include "records/text.h"

#include <openssl/evp.h>

namespace pylo {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(ctx_);
}

void Sha256::update(std::string_view piece) {
    EVP_DigestUpdate(ctx_, piece.data(), piece.size());
}

std::string Sha256::hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // SHA-256 sets n to 32, so only those bytes become hex.
    EVP_DigestFinal_ex(ctx_, out, &n);
    return text::to_hex(std::string_view(reinterpret_cast<const char*>(out), n));
}

} // namespace pylo
