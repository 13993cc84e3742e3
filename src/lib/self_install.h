// Self-installation into the user's home directory: a stable copy of the executable,
// launchers on the command path, the icon and a desktop entry.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace tessaryn {

// forced: rewrite everything (--install); not forced: the quiet pass at every start.
// Answers the installed executable's path (or the running one's for a development
// build that is not forced), or an error text.
Result<std::filesystem::path> integrate(bool forced);

// The same with the home directory and the running executable given (integrate reads
// them from HOME and /proc/self/exe).
Result<std::filesystem::path> integrate_with(const std::filesystem::path& home,
                                             const std::filesystem::path& exe, bool forced);

}  // namespace tessaryn
