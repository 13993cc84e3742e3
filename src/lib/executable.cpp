/*
 * Finds the running executable through the /proc symlink, and renders raw bytes as a
 * double-quoted, escaped string for error texts.
 */
#include "lib/executable.h"

#include <cstdio>
#include <system_error>

#include "core/io_error.h"
#include "core/utf8.h"

namespace tessaryn {

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Any failure to read the link, such as a missing /proc, becomes the system's error text.
  if (ec) return fail(os_error_text(ec));
  return path;
}

std::string debug_quoted(std::string_view raw) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < raw.size()) {
    // Each round writes the longest valid UTF-8 stretch with escapes, then one offending byte as
    // \xNN. For example, the bytes a, 0xFF, b give "a\xFFb".
    size_t valid = utf8_valid_prefix(raw.substr(i));
    for (size_t k = i; k < i + valid; ++k) {
      const unsigned char c = static_cast<unsigned char>(raw[k]);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
          if (c < 0x20 || c == 0x7f) {
            out += "\\u{";
            out += hex[c >> 4];
            out += hex[c & 15];
            out += "}";
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    i += valid;
    if (i < raw.size()) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "\\x%02X", static_cast<unsigned char>(raw[i]));
      out += byte;
      ++i;
    }
  }
  out += "\"";
  return out;
}

}  // namespace tessaryn
