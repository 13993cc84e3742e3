/*
 * Generates random version-4 UUIDs with libuuid and formats them as lower-case text, with or
 * without hyphens.
 */
#include "core/uuid.h"

#include <uuid/uuid.h>

namespace tessaryn {

std::string uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::string uuid_v4_simple() {
  std::string s = uuid_v4();
  std::erase(s, '-');
  return s;
}

}  // namespace tessaryn
