/*
 * Decodes UTF-8 one character at a time and builds three things on that: whitespace splitting,
 * lowercasing, and picking out uppercase initials. A byte that does not decode moves the scan
 * forward by one. Splitting and lowercasing keep such a byte as it stands, while the initials step
 * drops it. Case for non-ASCII characters comes from the C.UTF-8 locale's tables. If that locale
 * cannot be opened, those characters keep their case and none count as uppercase.
 */
#include <locale.h>
#include <wctype.h>

#include "core/strings.h"
#include "core/utf8.h"
#include "fs_bridge/internal.h"

namespace tessaryn::fs_bridge {
namespace {

// Decodes one UTF-8 character at `i`; none (and a length of 1) for a byte that does not
// start a valid sequence.
std::optional<char32_t> decode_at(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  size_t n;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + n > s.size()) return std::nullopt;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below the minimum 0x80), values above U+10FFFF and
  // UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  len = n;
  return cp;
}

// Case tables of the C.UTF-8 locale, independent of the process's own locale.
locale_t utf8_ctype() {
  // The locale is created once, on the first call, through a static initialization, and is never
  // freed.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t lower_char(char32_t c) {
  // ASCII is mapped without the locale, for example 'A' (0x41) + 32 = 'a' (0x61).
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  locale_t loc = utf8_ctype();
  if (loc == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

bool is_upper_char(char32_t c) {
  locale_t loc = utf8_ctype();
  return loc != static_cast<locale_t>(0) && iswupper_l(static_cast<wint_t>(c), loc);
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) { return trim_whitespace(text); }

std::vector<std::string> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < text.size();) {
    size_t len;
    auto cp = decode_at(text, i, len);
    if (cp && is_unicode_space(*cp)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      // An invalid byte has a length of 1 and stays in the current word unchanged.
      cur.append(text.substr(i, len));
    }
    i += len;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len;
    auto cp = decode_at(text, i, len);
    if (cp) {
      append_utf8(out, lower_char(*cp));
    } else {
      // A byte that does not decode is copied as is, so the output keeps the input's invalid
      // bytes.
      out += text[i];
    }
    i += len;
  }
  return out;
}

std::optional<char32_t> decode_utf8_at(std::string_view s, size_t i, size_t& len) {
  return decode_at(s, i, len);
}

char32_t lower_code_point(char32_t c) { return lower_char(c); }

std::string initials_lower(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    size_t len;
    auto cp = decode_at(name, i, len);
    // Keeps only uppercase letters, asking the locale from 0xC0 up, so "Élan Vital" gives "év".
    if (cp && ((*cp >= 'A' && *cp <= 'Z') || (*cp >= 0xC0 && is_upper_char(*cp)))) {
      append_utf8(out, lower_char(*cp));
    }
    i += len;
  }
  return out;
}

}  // namespace tessaryn::fs_bridge
