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

// Member lookup helpers that treat a missing member and null alike.
const Json* member(const Json& object, std::string_view key);
std::optional<std::string> string_member(const Json& object, std::string_view key);

}  // namespace tessaryn
