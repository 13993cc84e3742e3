// The application icon, a 256x256 RGBA PNG carried inside the executable.
#pragma once

#include <string_view>

namespace tessaryn {

std::string_view application_icon_png();

}  // namespace tessaryn
