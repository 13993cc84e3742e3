// Random version-4 UUIDs.
#pragma once

#include <string>

namespace tessaryn {

// Lowercase hyphenated form, e.g. "9f1c2a7b-1d2e-4c3b-8a9f-0123456789ab".
std::string uuid_v4();
// Lowercase, 32 hex digits without hyphens.
std::string uuid_v4_simple();

}  // namespace tessaryn
