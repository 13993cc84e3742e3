// File helpers shared by the modules that keep files of their own.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tessaryn {

enum class Symlinks { Follow, NoFollow };

// Whether anything exists at `path`. With Follow a symbolic link counts only when what it
// points at exists; with NoFollow the link itself counts, dangling or not.
bool path_exists(const std::filesystem::path& path, Symlinks links);

// The error of read_file for anything but a regular file.
inline constexpr std::string_view kNotRegularFile = "Not a regular file";

// Reads a whole regular file (a symbolic link is followed). The error is the I/O error
// text (EISDIR's for a folder), or kNotRegularFile for a FIFO, socket or device, which are never
// read: they may block for ever or never end.
Result<std::string> read_file(const std::filesystem::path& path);
// The same for a file already open (for reading, and non-blocking where it may be a FIFO).
Result<std::string> read_open_file(int fd);

// Reads at most `limit` bytes from the start of a file without ever blocking on it (a
// FIFO answers nothing); none when it cannot be opened or read (a /proc entry whose
// process is gone, say).
std::optional<std::string> read_file_head(const std::filesystem::path& path,
                                          size_t limit = size_t{1} << 20);

// Replaces `path` atomically: writes a temporary file in the same folder, flushes it and
// renames it over the target, so readers see the old content or the new, never a part.
// A new file is created with `mode` filtered by the umask (so a 0600 file is never more
// open than that, even for an instant); with `keep_mode` an existing regular target
// keeps its permission bits. A symbolic link at
// `path` is followed: the file it points at is replaced and the link stays.
// On failure the target is untouched and the temporary file is removed.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               mode_t mode = 0644, bool keep_mode = true);

}  // namespace tessaryn
