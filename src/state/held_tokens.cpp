/*
 * Every path that drops the pair, destructor included, goes through one helper, which leaves
 * locking to its callers.
 */
#include "state/held_tokens.h"

#include <openssl/crypto.h>

namespace pylo {

namespace {

void wipe(std::optional<TokenPair>& pair) {
    if (!pair) return;
    // Cleansed before the reset, which frees the strings without erasing them; unlike a plain
    // memset, this call is not optimised away.
    OPENSSL_cleanse(pair->access.data(), pair->access.size());
    OPENSSL_cleanse(pair->refresh.data(), pair->refresh.size());
    pair.reset();
}

} // namespace

HeldTokens::~HeldTokens() { wipe(pair_); }

std::optional<TokenPair> HeldTokens::get() const {
    std::lock_guard lock(mu_);
    return pair_;
}

bool HeldTokens::holding() const {
    std::lock_guard lock(mu_);
    return pair_.has_value();
}

void HeldTokens::hold(TokenPair pair) {
    std::lock_guard lock(mu_);
    // Assignment alone could release the old buffers with their text intact.
    wipe(pair_);
    pair_ = std::move(pair);
}

void HeldTokens::clear() {
    std::lock_guard lock(mu_);
    wipe(pair_);
}

} // namespace pylo
