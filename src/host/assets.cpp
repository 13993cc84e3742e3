#include "host/assets.h"

#include "host/asset_pack.h"

// Tables of the generated pack (see asset_pack.h).
namespace tessaryn::asset_pack::embedded {
extern const size_t kBlobSize;
extern const char kBlob[];
extern const size_t kBodyCount;
extern const Body kBodies[];
extern const size_t kEntryCount;
extern const Entry kEntries[];
}  // namespace tessaryn::asset_pack::embedded

namespace tessaryn {
namespace {

asset_pack::View embedded_pack() {
  namespace e = asset_pack::embedded;
  return {std::string_view(e::kBlob, e::kBlobSize), std::span(e::kBodies, e::kBodyCount),
          std::span(e::kEntries, e::kEntryCount)};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// None when the text has no escape or a malformed one.
std::optional<std::string> percent_decode(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<AssetResponse> load_asset(std::string_view path) {
  const auto pack = embedded_pack();
  if (path.empty()) path = "index.html";
  const asset_pack::Entry* entry = asset_pack::find(pack, path);
  if (entry == nullptr) {
    // Only tried when the exact name is missing, so a file whose name holds "%" still
    // resolves to itself.
    if (auto decoded = percent_decode(path)) entry = asset_pack::find(pack, *decoded);
  }
  if (entry == nullptr) return std::nullopt;
  auto body = asset_pack::decompress(pack, entry->body);
  if (!body) return std::nullopt;  // cannot happen with a pack the build produced
  return AssetResponse{std::move(*body), std::string(asset_pack::media_type_for(entry->path))};
}

}  // namespace tessaryn
