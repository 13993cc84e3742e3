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

// Parses text as JSON; the error is the parser's description.
Result<Json> parse_json(std::string_view text);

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
