// Whether this test program runs under AddressSanitizer (CI builds it together with
// UndefinedBehaviorSanitizer).
#pragma once

namespace tessaryn::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderSanitizers = true;
#else
inline constexpr bool kUnderSanitizers = false;
#endif

// The sanitizers' runtime opens pipes of its own to check memory while it reports; with
// the descriptor table deliberately full it reports false errors, so tests that exhaust
// descriptors run only in the plain build.
inline constexpr const char* kNeedsFreeDescriptors =
    "the sanitizer runtime needs free descriptors while the table is deliberately full";

}  // namespace tessaryn::testing
