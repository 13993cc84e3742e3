#include "core/json.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/utf8.h"

namespace tessaryn {

namespace {

// The library's tree builder with a depth limit: returning false stops the parse at once
// (the parser itself keeps its own stack on the heap, so only the limit matters).
class LimitedSax : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  explicit LimitedSax(Json& root) : Base(root, /*allow_exceptions=*/false) {}

  bool start_object(std::size_t n) { return deeper() && Base::start_object(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) { return deeper() && Base::start_array(n); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& ex) {
    error_ = ex.what();
    return Base::parse_error(at, token, ex);
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  bool deeper() {
    if (++depth_ <= kMaxJsonDepth) return true;
    too_deep_ = true;
    return false;
  }
  int depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

enum class Described { No, Yes };

Result<Json> parse_limited(std::string_view text, Described described) {
  Json value;
  LimitedSax sax(value);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax);
  if (sax.too_deep()) return fail(std::string(kJsonTooDeep));
  if (ok && !sax.is_errored()) return value;
  if (described == Described::No) return fail("invalid JSON");
  std::string what = sax.error();
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (!what.empty() && what.front() == '[') {
    if (auto close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
  }
  return fail(what);
}

}  // namespace

Result<Json> parse_json(std::string_view text) { return parse_limited(text, Described::No); }

Result<Json> parse_json_described(std::string_view text) {
  return parse_limited(text, Described::Yes);
}

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

uint64_t load_word(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Nonzero when one of the eight bytes may need escaping (a control character, '"' or
// '\\'). It can flag a plain byte next to one that needs it, never miss one: a flagged
// word is looked at byte by byte.
uint64_t may_need_escape(uint64_t w) {
  const uint64_t control = (w - kOnes * 0x20) & ~w;
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t backslash = w ^ (kOnes * '\\');
  return (control | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHigh;
}

// Whether every byte is ASCII, eight at a time.
bool all_ascii(std::string_view bytes) {
  size_t i = 0;
  uint64_t high = 0;
  for (; i + 8 <= bytes.size(); i += 8) high |= load_word(bytes.data() + i);
  for (; i < bytes.size(); ++i) high |= static_cast<unsigned char>(bytes[i]);
  return (high & kHigh) == 0;
}

}  // namespace

// Terminal output is most of what goes through here: ASCII with a line end every few
// dozen bytes. The UTF-8 check runs only when a byte outside ASCII is present, and runs of
// eight bytes without anything to escape are skipped a word at a time.
void append_json_string(std::string& out, std::string_view bytes) {
  if (!all_ascii(bytes) && !utf8_is_valid(bytes)) {
    append_json_string(out, utf8_lossy(bytes));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const char* data = bytes.data();
  const size_t n = bytes.size();
  size_t copied = 0;
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n && may_need_escape(load_word(data + i)) == 0) {
      i += 8;
      continue;
    }
    const size_t end = std::min(n, i + 8);
    for (; i < end; ++i) {
      const auto c = static_cast<unsigned char>(data[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out.append(data + copied, i - copied);
      copied = i + 1;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
    }
  }
  out.append(data + copied, n - copied);
  out += '"';
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace tessaryn
