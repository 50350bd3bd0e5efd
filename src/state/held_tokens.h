#pragma once
// The session's token pair while the secret store cannot take it (a folder that cannot be
// written, a full disk): kept in this process's memory for the run, so that a refresh token the
// service has replaced is never sent again, and written to the store at the next chance. The
// session code reads and changes it only while it holds the session-refresh lock; the mutex
// covers the snapshot of a caller that only looks. The texts are secrets: wiped when replaced or
// dropped, never logged.

#include <mutex>
#include <optional>
#include <string>

namespace pylo {

struct TokenPair {
    std::string access;  // blank: none
    std::string refresh; // blank: none
};

class HeldTokens {
  public:
    HeldTokens() = default;
    ~HeldTokens();
    HeldTokens(const HeldTokens&) = delete;
    HeldTokens& operator=(const HeldTokens&) = delete;

    // A copy of the pair held, none while the store holds the session.
    std::optional<TokenPair> get() const;
    bool holding() const;
    // Keeps `pair` in place of whatever was held.
    void hold(TokenPair pair);
    // The store holds the session again (or it ended): forgets the pair.
    void clear();

  private:
    mutable std::mutex mu_;
    std::optional<TokenPair> pair_;
};

} // namespace pylo
