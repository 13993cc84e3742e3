// The embedded asset set: every file of the built interface, brotli-compressed, with
// identical bodies stored once and an index sorted by path (byte order) for binary
// search. The build packs out/ into a generated C++ source (tool: asset_pack_tool/)
// that defines the tables below; assets.cpp reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace tessaryn::asset_pack {

struct Body {
  uint32_t offset;    // into the blob
  uint32_t size;      // compressed
  uint32_t raw_size;  // decompressed
};

struct Entry {
  std::string_view path;  // relative to the origin root, "/"-separated, e.g. "assets/a.js"
  uint32_t body;          // index into the bodies
};

struct View {
  std::string_view blob;
  std::span<const Body> bodies;
  std::span<const Entry> entries;  // sorted by path
};

// Reading.
const Entry* find(const View& pack, std::string_view path);
Result<std::string> decompress(const View& pack, uint32_t body);
// Media type from the file name's extension (case-insensitive); unknown ones are
// "application/octet-stream".
std::string_view media_type_for(std::string_view path);

// Building (the generator tool and tests).
using File = std::pair<std::string, std::string>;  // path, bytes

struct Built {
  std::string blob;
  std::vector<Body> bodies;
  std::vector<std::pair<std::string, uint32_t>> entries;  // sorted by path
  std::vector<Entry> entry_views;                         // view of `entries`
  View view() const { return {blob, bodies, entry_views}; }
};

// Every regular file under `root` (symbolic links followed), with "/"-separated
// relative paths.
Result<std::vector<File>> collect_dir(const std::filesystem::path& root);
// Sorts, deduplicates identical bodies and compresses each once at `quality` (0-11).
Result<Built> build(std::vector<File> files, int quality = 11);
// C++ source defining the tables that assets.cpp declares.
std::string render_source(const Built& pack);

}  // namespace tessaryn::asset_pack
