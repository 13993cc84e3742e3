// Error handling shared by every module: a fallible function returns Result<T>, whose
// error is the text the caller will show (no exceptions across module boundaries).
#pragma once

#include <expected>
#include <string>

namespace tessaryn {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace tessaryn
