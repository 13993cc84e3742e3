// JSON values. nlohmann::json keeps object members in a std::map, so every object we
// build is serialised with its keys in ascending byte order.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tessaryn {

using Json = nlohmann::json;

// Deepest nesting of arrays and objects accepted from outside. The library's writer and
// copy recurse once per level, so a value 100,000 levels deep would overflow the stack
// long after it was parsed; every parse of outside input stops at this depth instead.
inline constexpr int kMaxJsonDepth = 256;
// The error text of a parse stopped by that limit.
inline constexpr std::string_view kJsonTooDeep =
    "JSON is nested deeper than the limit of 256 levels";

// Parses text as JSON; the error is "invalid JSON" or kJsonTooDeep.
Result<Json> parse_json(std::string_view text);
// The same, with the library's own description of a syntax error (without its
// "[json.exception...] " tag) as the error text.
Result<Json> parse_json_described(std::string_view text);

// Serialises compactly. Invalid UTF-8 inside strings is replaced by U+FFFD instead of
// throwing, so a stray byte from outside never aborts a reply.
std::string dump_json(const Json& value);

// JSON text a command wrote itself, for a result too large to build as a tree first: one
// complete value in valid UTF-8, written as dump_json would write it. The reply path
// passes it on without parsing it.
struct JsonText {
  std::string text;
};

// Appends `bytes` as a JSON string, the same text dump_json writes for that string:
// invalid UTF-8 becomes U+FFFD (utf8_lossy's rule), `"` and `\` are escaped, control
// characters become \b \f \n \r \t or \u00xx, and everything else is copied as is.
void append_json_string(std::string& out, std::string_view bytes);

// Member lookup helpers that treat a missing member and null alike.
const Json* member(const Json& object, std::string_view key);
std::optional<std::string> string_member(const Json& object, std::string_view key);

}  // namespace tessaryn
