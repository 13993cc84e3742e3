/*
 * Turns single JSON values into the C++ types that an Args lookup asks for, and wraps each decoder
 * failure with the key and the command name. Args::required and Args::optional find the key in the
 * arguments object and pass the member to the matching decode_value specialisation. They then
 * prefix that specialisation's error text, and describe_json_value names the unexpected value
 * inside that text. The two member templates are instantiated explicitly at the end of the file,
 * so only the listed types link.
 */
#include "core/args.h"

#include <cmath>
#include <limits>
#include <sstream>

namespace tessaryn {
namespace {

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe_json_value(v) + ", expected " + std::string(expected);
}

// Accepts a stored unsigned integer or a non-negative signed one, then checks it against T's
// maximum. For example, 70000 as uint16_t exceeds 65535 and fails with "invalid value: integer
// `70000`, expected u16". A float such as 5.0, or a string, fails as an invalid type instead.
template <class T>
Result<T> decode_unsigned(const Json& v, std::string_view name) {
  // Values built in C++ from signed integers are stored signed even when not negative.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    uint64_t n = v.get<uint64_t>();
    if (n > std::numeric_limits<T>::max()) {
      return fail("invalid value: " + describe_json_value(v) + ", expected " + std::string(name));
    }
    return static_cast<T>(n);
  }
  // A negative integer has the right kind but the wrong range, so it is reported as an invalid
  // value, not as an invalid type.
  if (v.is_number_integer()) {  // negative
    return fail("invalid value: " + describe_json_value(v) + ", expected " + std::string(name));
  }
  return fail(invalid_type(v, name));
}

}  // namespace

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    // The stream's default precision keeps six significant digits, so 0.1234567 is described as
    // "floating point `0.123457`".
    case Json::value_t::number_float: {
      std::ostringstream s;
      s << v.get<double>();
      return "floating point `" + s.str() + "`";
    }
    case Json::value_t::string:
      // The replace handler turns invalid UTF-8 bytes into replacement characters, so describing a
      // bad string never throws.
      return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

template <>
Result<std::string> decode_value<std::string>(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}
template <>
Result<bool> decode_value<bool>(const Json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}
template <>
Result<uint16_t> decode_value<uint16_t>(const Json& v) {
  return decode_unsigned<uint16_t>(v, "u16");
}
template <>
Result<uint32_t> decode_value<uint32_t>(const Json& v) {
  return decode_unsigned<uint32_t>(v, "u32");
}
template <>
Result<uint64_t> decode_value<uint64_t>(const Json& v) {
  return decode_unsigned<uint64_t>(v, "u64");
}
template <>
Result<double> decode_value<double>(const Json& v) {
  // Integer JSON values pass this check too and are converted to double.
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.get<double>();
}
template <>
Result<Json> decode_value<Json>(const Json& v) {
  // Any value is accepted, including null. A required Json key that is present but null therefore
  // decodes as null.
  return v;
}

// A missing arguments object means a bytes payload. An arguments value that is not an object, such
// as an array, is reported as missing the key. A present null reaches the decoder, which rejects
// it for every type except Json.
template <class T>
Result<T> Args::required(std::string_view key) const {
  if (object_ == nullptr) {
    return fail("command " + std::string(command_) + " expected a value for key " +
                std::string(key) + " but the IPC call used a bytes payload");
  }
  const Json* v = nullptr;
  if (object_->is_object()) {
    auto it = object_->find(key);
    if (it != object_->end()) v = &*it;
  }
  if (v == nullptr) {
    return fail("command " + std::string(command_) + " missing required key " + std::string(key));
  }
  auto decoded = decode_value<T>(*v);
  if (!decoded) {
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                "`: " + decoded.error());
  }
  return decoded;
}

template <class T>
Result<std::optional<T>> Args::optional(std::string_view key) const {
  if (object_ == nullptr) {
    return fail("command " + std::string(command_) + " expected a value for key " +
                std::string(key) + " but the IPC call used a bytes payload");
  }
  // A non-object arguments value, a missing key and a null member all give an empty optional. Only
  // a present, non-null member that fails to decode is an error.
  if (!object_->is_object()) return std::optional<T>{};
  auto it = object_->find(key);
  if (it == object_->end() || it->is_null()) return std::optional<T>{};
  auto decoded = decode_value<T>(*it);
  if (!decoded) {
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                "`: " + decoded.error());
  }
  return std::optional<T>(std::move(*decoded));
}

// Adding a supported type needs both a decode_value specialisation and a line here, or callers
// fail to link.
#define TESSARYN_ARGS_INSTANTIATE(T)                            \
  template Result<T> Args::required<T>(std::string_view) const; \
  template Result<std::optional<T>> Args::optional<T>(std::string_view) const;
TESSARYN_ARGS_INSTANTIATE(std::string)
TESSARYN_ARGS_INSTANTIATE(bool)
TESSARYN_ARGS_INSTANTIATE(uint16_t)
TESSARYN_ARGS_INSTANTIATE(uint32_t)
TESSARYN_ARGS_INSTANTIATE(uint64_t)
TESSARYN_ARGS_INSTANTIATE(double)
TESSARYN_ARGS_INSTANTIATE(Json)
#undef TESSARYN_ARGS_INSTANTIATE

}  // namespace tessaryn
