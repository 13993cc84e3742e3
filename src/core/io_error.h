// The I/O error text shown to the interface: the system's message for an error number
// followed by " (os error {n})".
#pragma once

#include <string>
#include <system_error>

namespace tessaryn {

std::string os_error_text(int errnum);
// Same text for the current errno.
std::string last_os_error();
std::string os_error_text(const std::error_code& ec);

}  // namespace tessaryn
