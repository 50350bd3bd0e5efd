#pragma once
// An incremental SHA-256 for data that arrives in pieces (downloads, files read in blocks).

#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace pylo {

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view piece);
    // The digest of everything fed so far, as lower-case hex; ends the hash (call it once).
    std::string hex();

  private:
    evp_md_ctx_st* ctx_;
};

} // namespace pylo
