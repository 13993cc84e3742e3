// Decoding of a command's arguments object, key by key, with the interface's error
// texts:
//   missing required key  -> "command {cmd} missing required key {key}"
//   wrong type or range   -> "invalid args `{key}` for command `{cmd}`: {description}"
//   raw bytes payload     -> "command {cmd} expected a value for key {key} but the IPC call
//                             used a bytes payload"
// For optional keys a missing member and null are the same (absent). Keys that are not
// asked for (snake_case twins and the like) are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace tessaryn {

class Args {
 public:
  // `object` is the call's arguments object; nullptr means the call carried raw bytes.
  Args(std::string_view command, const Json* object) : command_(command), object_(object) {}

  // Supported T: std::string, bool, uint16_t, uint32_t, uint64_t ("unsigned integer"),
  // double ("number"), Json ("any").
  template <class T>
  Result<T> required(std::string_view key) const;
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const;

  std::string_view command() const { return command_; }
  const Json* object() const { return object_; }

 private:
  std::string_view command_;
  const Json* object_;
};

// Converts one JSON value; the error is the decoder's description (without the prefix).
template <class T>
Result<T> decode_value(const Json& value);

// How a decoder error names a value it did not expect: "null", "integer `5`",
// "string \"x\"", "sequence", "map"...
std::string describe_json_value(const Json& value);

}  // namespace tessaryn
