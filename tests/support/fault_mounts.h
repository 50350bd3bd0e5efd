#pragma once
// Folders the system refuses to write, for the tests of what the program does then: a small
// tmpfs mounted over a folder (it fills up) and a folder bound read-only onto itself. Both need
// the right to mount (root, as the suite runs in CI); where it is missing the maker gives none
// and the test skips. The mount goes with the object (detached, so that a file left open does
// not keep it).

#include <filesystem>
#include <memory>
#include <string>

namespace pylo::testing {

class FaultMount {
  public:
    ~FaultMount();
    FaultMount(const FaultMount&) = delete;
    FaultMount& operator=(const FaultMount&) = delete;

    // A tmpfs of `bytes` over `dir` (created when missing; what it held is hidden meanwhile).
    static std::unique_ptr<FaultMount> small_tmpfs(const std::filesystem::path& dir, std::size_t bytes,
                                                   std::string& why_not);
    // `dir` bound read-only onto itself: its files read as before, nothing in it can be written.
    static std::unique_ptr<FaultMount> read_only(const std::filesystem::path& dir, std::string& why_not);

    // Fills the tmpfs until a write fails: what is left for the test is nothing.
    void fill();

  private:
    explicit FaultMount(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::filesystem::path dir_;
};

} // namespace pylo::testing
