#include "host/asset_pack.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <system_error>

namespace tessaryn::asset_pack {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_extension(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  std::ranges::transform(ext, ext.begin(), lower);
  return ext;
}

struct MediaType {
  std::string_view ext;
  std::string_view type;
};

// Sorted by extension for binary search.
constexpr std::array kMediaTypes = {
    MediaType{"avif", "image/avif"},
    MediaType{"bmp", "image/bmp"},
    MediaType{"cjs", "text/javascript"},
    MediaType{"css", "text/css"},
    MediaType{"csv", "text/csv"},
    MediaType{"gif", "image/gif"},
    MediaType{"htm", "text/html"},
    MediaType{"html", "text/html"},
    MediaType{"ico", "image/x-icon"},
    MediaType{"jpeg", "image/jpeg"},
    MediaType{"jpg", "image/jpeg"},
    MediaType{"js", "text/javascript"},
    MediaType{"json", "application/json"},
    MediaType{"m4a", "audio/mp4"},
    MediaType{"map", "application/json"},
    MediaType{"md", "text/markdown"},
    MediaType{"mjs", "text/javascript"},
    MediaType{"mp3", "audio/mpeg"},
    MediaType{"mp4", "video/mp4"},
    MediaType{"oga", "audio/ogg"},
    MediaType{"ogg", "audio/ogg"},
    MediaType{"otf", "font/otf"},
    MediaType{"pdf", "application/pdf"},
    MediaType{"png", "image/png"},
    MediaType{"svg", "image/svg+xml"},
    MediaType{"ttf", "font/ttf"},
    MediaType{"txt", "text/plain"},
    MediaType{"wasm", "application/wasm"},
    MediaType{"wav", "audio/wav"},
    MediaType{"webm", "video/webm"},
    MediaType{"webmanifest", "application/manifest+json"},
    MediaType{"webp", "image/webp"},
    MediaType{"woff", "font/woff"},
    MediaType{"woff2", "font/woff2"},
    MediaType{"xml", "application/xml"},
};
static_assert(std::ranges::is_sorted(kMediaTypes, {}, &MediaType::ext));

// Writes bytes as the inside of a C++ string literal. Three-digit octal escapes never
// swallow a following digit (hex escapes would), and "?" is escaped so no sequence can
// read as a trigraph on an older compiler.
void append_literal_bytes(std::string& out, std::string_view bytes) {
  constexpr size_t kLine = 120;
  size_t column = 0;
  out += "\"";
  for (unsigned char c : bytes) {
    if (column >= kLine) {
      out += "\"\n\"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out.push_back(static_cast<char>(c));
      column += 1;
    } else {
      out.push_back('\\');
      out.push_back(static_cast<char>('0' + ((c >> 6) & 7)));
      out.push_back(static_cast<char>('0' + ((c >> 3) & 7)));
      out.push_back(static_cast<char>('0' + (c & 7)));
      column += 4;
    }
  }
  out += "\"";
}

}  // namespace

const Entry* find(const View& pack, std::string_view path) {
  auto it = std::ranges::lower_bound(pack.entries, path, {}, &Entry::path);
  if (it == pack.entries.end() || it->path != path) return nullptr;
  return &*it;
}

Result<std::string> decompress(const View& pack, uint32_t body) {
  if (body >= pack.bodies.size()) return fail("asset body out of range");
  const Body& b = pack.bodies[body];
  if (size_t{b.offset} + b.size > pack.blob.size()) return fail("asset body outside the blob");
  std::string out(b.raw_size, '\0');
  size_t decoded = out.size();
  auto status =
      BrotliDecoderDecompress(b.size, reinterpret_cast<const uint8_t*>(pack.blob.data() + b.offset),
                              &decoded, reinterpret_cast<uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != b.raw_size) {
    return fail("asset body is corrupt");
  }
  return out;
}

std::string_view media_type_for(std::string_view path) {
  auto ext = lower_extension(path);
  auto it = std::ranges::lower_bound(kMediaTypes, std::string_view(ext), {}, &MediaType::ext);
  if (it != kMediaTypes.end() && it->ext == ext) return it->type;
  return "application/octet-stream";
}

Result<std::vector<File>> collect_dir(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return fail(root.string() + " is not a directory");
  std::vector<File> files;
  fs::recursive_directory_iterator it(root, fs::directory_options::follow_directory_symlink, ec);
  if (ec) return fail(root.string() + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail(root.string() + ": " + ec.message());
    if (!fs::is_regular_file(it->path(), ec)) continue;  // follows symbolic links
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) return fail("cannot read " + it->path().string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("cannot read " + it->path().string());
    files.emplace_back(it->path().lexically_relative(root).generic_string(), std::move(bytes));
  }
  if (ec) return fail(root.string() + ": " + ec.message());
  return files;
}

Result<Built> build(std::vector<File> files, int quality) {
  std::ranges::sort(files, {}, &File::first);
  if (auto dup = std::ranges::adjacent_find(files, {}, &File::first); dup != files.end()) {
    return fail("duplicate asset path " + dup->first);
  }
  Built pack;
  std::map<std::string_view, uint32_t> body_of_content;
  constexpr size_t kLimit = std::numeric_limits<uint32_t>::max();
  for (const auto& [path, bytes] : files) {
    if (path.empty() || path.front() == '/') return fail("bad asset path `" + path + "`");
    auto known = body_of_content.find(bytes);
    if (known != body_of_content.end()) {
      pack.entries.emplace_back(path, known->second);
      continue;
    }
    if (bytes.size() > kLimit) return fail(path + " is too large to embed");
    std::string compressed(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    size_t size = compressed.size();
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<uint8_t*>(compressed.data()))) {
      return fail("brotli could not compress " + path);
    }
    if (pack.blob.size() + size > kLimit) return fail("the asset set is too large to embed");
    auto index = static_cast<uint32_t>(pack.bodies.size());
    pack.bodies.push_back({static_cast<uint32_t>(pack.blob.size()), static_cast<uint32_t>(size),
                           static_cast<uint32_t>(bytes.size())});
    pack.blob.append(compressed, 0, size);
    body_of_content.emplace(bytes, index);  // `files` outlives the map
    pack.entries.emplace_back(path, index);
  }
  for (const auto& [path, body] : pack.entries) pack.entry_views.push_back({path, body});
  return pack;
}

std::string render_source(const Built& pack) {
  std::string out;
  out.reserve(pack.blob.size() * 2 + pack.entries.size() * 64 + 1024);
  out +=
      "// Generated by tessaryn_asset_pack from the built interface. Do not edit.\n"
      "#include \"host/asset_pack.h\"\n\n"
      "namespace tessaryn::asset_pack::embedded {\n\n";
  out += "extern const size_t kBlobSize = " + std::to_string(pack.blob.size()) + ";\n";
  out += "extern const char kBlob[] =\n";
  append_literal_bytes(out, pack.blob);
  out += ";\n\n";
  out += "extern const size_t kBodyCount = " + std::to_string(pack.bodies.size()) + ";\n";
  out += "extern const Body kBodies[] = {\n";
  for (const auto& b : pack.bodies) {
    out += "    {" + std::to_string(b.offset) + "u, " + std::to_string(b.size) + "u, " +
           std::to_string(b.raw_size) + "u},\n";
  }
  if (pack.bodies.empty()) out += "    {0u, 0u, 0u},\n";
  out += "};\n\n";
  out += "extern const size_t kEntryCount = " + std::to_string(pack.entries.size()) + ";\n";
  out += "extern const Entry kEntries[] = {\n";
  for (const auto& [path, body] : pack.entries) {
    out += "    {std::string_view(";
    append_literal_bytes(out, path);
    out += ", " + std::to_string(path.size()) + "), " + std::to_string(body) + "u},\n";
  }
  if (pack.entries.empty()) out += "    {std::string_view(), 0u},\n";
  out += "};\n\n}  // namespace tessaryn::asset_pack::embedded\n";
  return out;
}

}  // namespace tessaryn::asset_pack
