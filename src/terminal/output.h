// Turning a session's pending output bytes into event text without splitting a UTF-8
// character across two events.
#pragma once

#include <string>

namespace tessaryn::terminal_detail {

// Takes the text to emit out of `pending`:
// - all of it when it is valid UTF-8;
// - the valid prefix when only an incomplete character ends it (the tail, at most 3
//   bytes, stays pending for the next read to complete);
// - otherwise all of it, each invalid sequence replaced by U+FFFD.
std::string take_text(std::string& pending);

}  // namespace tessaryn::terminal_detail
