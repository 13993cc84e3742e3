// The interface's files, embedded in the executable at build time (the build packs the
// web build's output, brotli-compressed). The scheme handler serves them from
// tessaryn://localhost/ and adds the security policy and status.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaryn {

struct AssetResponse {
  std::string body;  // decompressed bytes
  std::string mime;  // media type from the extension, e.g. "text/javascript"
};

// `path` is relative to the origin root, without the leading "/" and without the query
// string, e.g. "index.html" or "assets/index-abc.js"; the empty path is the entry page.
// Percent-encoded paths are accepted. None when the set has no such file.
std::optional<AssetResponse> load_asset(std::string_view path);

}  // namespace tessaryn
