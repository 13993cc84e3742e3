// Build tool: packs a folder (the built interface) into a C++ source that embeds it.
//   tessaryn_asset_pack <folder> <output.cpp> [quality 0-11]
// The output is rewritten only when its content changes, so an identical web build does
// not recompile the host.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "host/asset_pack.h"

namespace {

// A missing or unreadable output counts as different, so it gets written.
bool same_content(const std::filesystem::path& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return old == text;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s <folder> <output.cpp> [quality 0-11]\n", argv[0]);
    return 2;
  }
  // Exit code 2 marks bad arguments, and 1 marks failures.
  int quality = 11;
  if (argc == 4) {
    // atoi gives 0 for text that is not a number, so such an argument is taken as quality 0.
    quality = std::atoi(argv[3]);
    if (quality < 0 || quality > 11) {
      std::fprintf(stderr, "[asset-pack] quality must be 0 to 11\n");
      return 2;
    }
  }
  auto files = tessaryn::asset_pack::collect_dir(argv[1]);
  if (!files) {
    std::fprintf(stderr, "[asset-pack] %s\n", files.error().c_str());
    return 1;
  }
  if (files->empty()) {
    std::fprintf(stderr, "[asset-pack] %s holds no files: the web build produced nothing\n",
                 argv[1]);
    return 1;
  }
  // The total is summed before build takes ownership of the files.
  size_t raw = 0;
  for (const auto& f : *files) raw += f.second.size();
  auto pack = tessaryn::asset_pack::build(std::move(*files), quality);
  if (!pack) {
    std::fprintf(stderr, "[asset-pack] %s\n", pack.error().c_str());
    return 1;
  }
  std::string source = tessaryn::asset_pack::render_source(*pack);

  fs::path out = argv[2];
  std::error_code ec;
  // The error is ignored here; a folder that cannot be made shows up when the temporary file fails
  // to write.
  fs::create_directories(out.parent_path(), ec);
  if (!same_content(out, source)) {
    // Writing beside the output and then renaming over it means the output is replaced in one step
    // and never left half-written.
    fs::path tmp = out;
    tmp += ".tmp";
    {
      std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
      o.write(source.data(), static_cast<std::streamsize>(source.size()));
      if (!o.flush()) {
        std::fprintf(stderr, "[asset-pack] cannot write %s\n", tmp.c_str());
        return 1;
      }
    }
    fs::rename(tmp, out, ec);
    if (ec) {
      std::fprintf(stderr, "[asset-pack] cannot write %s: %s\n", out.c_str(), ec.message().c_str());
      return 1;
    }
  }
  // There can be fewer bodies than entries when identical files share one body.
  std::printf("[asset-pack] %zu files, %zu bodies, %zu bytes -> %zu compressed\n",
              pack->entries.size(), pack->bodies.size(), raw, pack->blob.size());
  return 0;
}
