// Comparing secrets (tokens) without an early exit, so the time taken says nothing about
// how much of the secret a guess got right.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessaryn {

inline bool same_secret(std::string_view candidate, std::string_view secret) {
  unsigned char diff = candidate.size() == secret.size() ? 0 : 1;
  const size_t n = secret.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = i < candidate.size() ? static_cast<unsigned char>(candidate[i]) : 0;
    diff |= static_cast<unsigned char>(c ^ static_cast<unsigned char>(secret[i]));
  }
  return diff == 0;
}

}  // namespace tessaryn
