// The three entities with the page's fields, labels and value rules, so that a record the
// store accepts is one the page's forms accept and the other way round.
#include <cmath>
#include <cstdlib>

#include "core/utf8.h"
#include "records/internal.h"

namespace tessaryn::records {
namespace {

// Defines contacts, companies and deals as a table of field definitions built once and reached
// through entity_defs, find_entity and find_field. record_label and label_sql give the same
// display label, one in C++ and one in SQL. fold_case lowercases ASCII letters and a set of
// two-byte UTF-8 letters, and it backs the tz_fold SQL function. coerce_value normalises raw input
// for a field's type: it parses numbers, rounds currency and trims dates and ids. validate_value
// then checks a value against the type's rule and the field's required flag, bounds and options.
std::vector<EntityDef> make_defs() {
  using enum FieldType;
  return {
      {"contacts",
       "contact",
       {
           {.name = "first_name", .type = Text, .required = true},
           {.name = "last_name", .type = Text, .required = true},
           {.name = "email", .type = Email},
           {.name = "phone", .type = Phone},
           {.name = "company_id", .type = Lookup, .lookup = "companies"},
           {.name = "job_title", .type = Text},
           {.name = "status",
            .type = Choice,
            .options = {"lead", "active", "customer", "inactive"}},
           {.name = "birthday", .type = Date},
           {.name = "notes", .type = Notes, .column = false},
       }},
      {"companies",
       "company",
       {
           {.name = "name", .type = Text, .required = true},
           {.name = "website", .type = Text},
           {.name = "industry",
            .type = Choice,
            .options = {"software", "manufacturing", "retail", "finance", "health", "education",
                        "logistics", "other"}},
           {.name = "employees", .type = Number, .min = 0.0},
           {.name = "annual_revenue", .type = Currency, .min = 0.0},
           {.name = "phone", .type = Phone},
           {.name = "city", .type = Text},
           {.name = "notes", .type = Notes, .column = false},
       }},
      {"deals",
       "deal",
       {
           {.name = "title", .type = Text, .required = true},
           {.name = "company_id", .type = Lookup, .lookup = "companies"},
           {.name = "contact_id", .type = Lookup, .lookup = "contacts"},
           {.name = "stage",
            .type = Choice,
            .required = true,
            .options = {"prospecting", "qualified", "proposal", "negotiation", "won", "lost"}},
           {.name = "amount", .type = Currency, .min = 0.0},
           {.name = "probability", .type = Number, .min = 0.0, .max = 100.0},
           {.name = "close_date", .type = Date},
           {.name = "notes", .type = Notes, .column = false},
       }},
  };
}

// Missing or null values give an empty string; non-string values give their JSON text.
std::string str(const Json* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return dump_json(*v);
}

// For example, "  ab \n" gives "ab"; a string of only whitespace gives an empty string.
std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The tab to carriage-return range covers the ASCII whitespace that \s matches; bytes outside
// ASCII never count as space.
bool is_space_byte(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// /^[^\s@]+@[^\s@]+\.[^\s@]+$/
bool is_email(std::string_view s) {
  // The first '@' must exist and cannot start the string, and the domain after it may hold no
  // other '@'.
  const size_t at = s.find('@');
  if (at == 0 || at == std::string_view::npos) return false;
  for (char c : s) {
    if (is_space_byte(c)) return false;
  }
  const std::string_view domain = s.substr(at + 1);
  if (domain.find('@') != std::string_view::npos) return false;
  for (size_t i = 1; i + 1 < domain.size(); ++i) {
    if (domain[i] == '.') return true;
  }
  return false;
}

// /^\+?[0-9 ()./-]{3,}$/
bool is_phone(std::string_view s) {
  // A leading '+' does not count toward the three characters, so "+12" fails and "123" passes.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.size() < 3) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == ' ' || c == '(' || c == ')' || c == '.' || c == '/' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

bool is_valid_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  // atoi cannot fail here because every digit position was checked above.
  const int y = std::atoi(std::string(s.substr(0, 4)).c_str());
  const int m = std::atoi(std::string(s.substr(5, 2)).c_str());
  const int d = std::atoi(std::string(s.substr(8, 2)).c_str());
  // The page builds the date with Date.UTC, which reads years 0-99 as 1900-1999.
  if (y < 100 || m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2000 is a leap year, 1900 is not, so "1900-02-29" fails and "2000-02-29"
  // passes.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// A number as JSON: integral values as integers, so they read back as the page wrote them.
Json number_json(double n) {
  // The 9e15 bound stays below 2^53, where doubles are exact, so the cast cannot overflow; 12.0
  // becomes 12 while 12.5 stays a double.
  if (std::trunc(n) == n && std::fabs(n) < 9.0e15) return static_cast<int64_t>(n);
  return n;
}

std::string join_options(const FieldDef& f) {
  std::string out;
  for (auto o : f.options) {
    if (!out.empty()) out += ", ";
    out += o;
  }
  return out;
}

// Bounds print as 0 and 100 rather than 0.0 and 100.0.
std::string format_bound(double v) { return dump_json(number_json(v)); }

char32_t lower_code_point(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0xC0) return c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c == 0x178) return 0xFF;
  // Latin Extended-A: capitals and small letters alternate.
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
    // In these ranges an even code point is the capital and the next one the small letter, so
    // 0x100 becomes 0x101 and odd values stay unchanged.
    return c % 2 == 0 ? c + 1 : c;
  }
  // Here the parity is reversed: odd code points are capitals, so 0x139 becomes 0x13A.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return c % 2 == 1 ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Greek
  if (c >= 0x410 && c <= 0x42F) return c + 32;                // Cyrillic
  // Adding 80 maps 0x400-0x40F onto 0x450-0x45F.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

}  // namespace

std::string FieldDef::label_column() const {
  std::string_view n = name;
  // "company_id" gives "company"; names without the suffix are returned as they are.
  if (n.ends_with("_id")) n.remove_suffix(3);
  return std::string(n);
}

const std::vector<EntityDef>& entity_defs() {
  // Built on first use and kept for the whole run, so pointers from find_entity and find_field
  // stay valid.
  static const std::vector<EntityDef> defs = make_defs();
  return defs;
}

// Linear search by exact id; returns nullptr for an unknown id.
const EntityDef* find_entity(std::string_view id) {
  for (const auto& e : entity_defs()) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

const FieldDef* find_field(const EntityDef& entity, std::string_view name) {
  for (const auto& f : entity.fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Result<const EntityDef*> entity_arg(std::string_view id) {
  if (const EntityDef* e = find_entity(id)) return e;
  return fail("entity: must be one of contacts, companies, deals");
}

// Any entity other than contacts and companies is labelled as a deal; the text must match
// label_sql. Trimming means "Ann" with no last name gives "Ann".
std::string record_label(const EntityDef& entity, const Json& r) {
  if (entity.id == "contacts") {
    const std::string name = trim(str(member(r, "first_name")) + " " + str(member(r, "last_name")));
    return name.empty() ? "(unnamed contact)" : name;
  }
  if (entity.id == "companies") {
    const std::string name = str(member(r, "name"));
    return name.empty() ? "(unnamed company)" : name;
  }
  const std::string title = str(member(r, "title"));
  return title.empty() ? "(untitled deal)" : title;
}

// a is the table alias; for example, companies with "c" gives coalesce(nullif(c.name,''),'(unnamed
// company)').
std::string label_sql(const EntityDef& entity, std::string_view a) {
  const std::string p(a);
  if (entity.id == "contacts") {
    return "coalesce(nullif(trim(coalesce(" + p + ".first_name,'') || ' ' || coalesce(" + p +
           ".last_name,'')),''),'(unnamed contact)')";
  }
  if (entity.id == "companies") return "coalesce(nullif(" + p + ".name,''),'(unnamed company)')";
  return "coalesce(nullif(" + p + ".title,''),'(untitled deal)')";
}

std::string fold_case(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // ASCII bytes only change for A-Z; every other byte under 0x80 is copied.
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    // Two-byte sequences cover every letter folded here; longer ones are copied.
    if ((b & 0xE0) == 0xC0 && i + 1 < s.size() &&
        (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      // For example, bytes C3 84 decode to 0xC4, which is lowered to 0xE4 and encoded again as two
      // bytes.
      const char32_t cp = ((b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      append_utf8(out, lower_code_point(cp));
      i += 2;
      continue;
    }
    // Lead bytes of longer sequences, stray continuation bytes and truncated pairs are copied one
    // byte at a time, unchanged.
    out += s[i];
    ++i;
  }
  return out;
}

// Counts code points by skipping continuation bytes (10xxxxxx); for example, a two-byte letter
// counts as one.
size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

Result<Json> coerce_value(const FieldDef& f, const Json& value) {
  // For every type, null and the empty string both become null, so a field can always be cleared
  // here; whether that is allowed is left to validate_value.
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) {
    return Json(nullptr);
  }
  switch (f.type) {
    case FieldType::Number:
    case FieldType::Currency: {
      // Starting at NaN makes any value that is neither a number nor a parseable string fail
      // below.
      double n = NAN;
      if (value.is_number()) {
        n = value.get<double>();
      } else if (value.is_string()) {
        const std::string t = trim(value.get_ref<const std::string&>());
        char* end = nullptr;
        // Decimal only: strtod would also read hexadecimal floats and "nan".
        const bool decimal =
            !t.empty() && t.find_first_not_of("0123456789+-.eE") == std::string::npos;
        if (decimal) {
          n = std::strtod(t.c_str(), &end);
          // Trailing text makes the parse fail: for "1.2.3", strtod stops at the second dot.
          if (end != t.c_str() + t.size()) n = NAN;
        }
      }
      if (!std::isfinite(n)) return fail("must be a number");
      // Rounds to cents, half up: 3.14159 gives floor(314.659) / 100 = 3.14, and 10.0 then becomes
      // the integer 10.
      if (f.type == FieldType::Currency) n = std::floor(n * 100 + 0.5) / 100;
      return number_json(n);
    }
    case FieldType::Date: {
      if (!value.is_string()) return fail("must be a date written YYYY-MM-DD");
      const std::string t = trim(value.get_ref<const std::string&>());
      if (!is_valid_date(t)) return fail("must be a date written YYYY-MM-DD");
      return Json(t);
    }
    case FieldType::Choice: {
      if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        for (auto o : f.options) {
          // Matching is exact and case-sensitive, and the value is returned unchanged.
          if (o == s) return value;
        }
      }
      return fail("must be one of " + join_options(f));
    }
    case FieldType::Lookup: {
      if (!value.is_string()) return fail("must be a record id");
      const std::string t = trim(value.get_ref<const std::string&>());
      // An id of only whitespace becomes null, just like an empty one.
      return t.empty() ? Json(nullptr) : Json(t);
    }
    default:
      // Text, e-mail, phone and notes fields must be strings and are kept untrimmed.
      if (!value.is_string()) return fail("must be text");
      return value;
  }
}

std::optional<std::string> validate_value(const FieldDef& f, const Json& value) {
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) {
    if (f.required) return "is required";
    return std::nullopt;
  }
  // Non-string values are checked through their JSON text.
  const std::string text = value.is_string() ? value.get<std::string>() : dump_json(value);
  switch (f.type) {
    case FieldType::Email:
      if (!is_email(text)) return "is not a valid e-mail address";
      return std::nullopt;
    case FieldType::Phone:
      if (!is_phone(text)) return "is not a valid phone number";
      return std::nullopt;
    case FieldType::Number:
    case FieldType::Currency: {
      // A numeric string fails here; coerce_value is what turns such input into a number.
      if (!value.is_number()) return "must be a number";
      const double n = value.get<double>();
      if (f.min && n < *f.min) return "must be at least " + format_bound(*f.min);
      if (f.max && n > *f.max) return "must be at most " + format_bound(*f.max);
      return std::nullopt;
    }
    case FieldType::Date:
      if (!is_valid_date(text)) return "must be a date written YYYY-MM-DD";
      return std::nullopt;
    case FieldType::Choice:
      for (auto o : f.options) {
        if (o == text) return std::nullopt;
      }
      return "must be one of " + join_options(f);
    case FieldType::Text:
      // A text made only of whitespace fails the required check even though it is not empty.
      if (f.required && trim(text).empty()) return "is required";
      return std::nullopt;
    // Lookups and notes get no further check.
    default:
      return std::nullopt;
  }
}

}  // namespace tessaryn::records
