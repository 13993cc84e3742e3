// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks). The decoder is
// strict: padding is required and must be canonical, and its error texts are the ones
// the interface shows ("Invalid symbol {byte}, offset {n}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {n}.", "Invalid padding").
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace tessaryn {

std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

}  // namespace tessaryn
