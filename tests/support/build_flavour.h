#pragma once
// What kind of build the tests run in, for the few tests whose work grows with the size of a
// fixture: under the sanitizers every byte parsed costs tens of times more, so they take a
// sample there instead of every case.

namespace pylo::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

} // namespace pylo::testing
