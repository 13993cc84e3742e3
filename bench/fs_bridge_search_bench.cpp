// Vault search over a 10,000-file vault: ripgrep's listing against our own walker, for a
// ranked name query, a blank query and a content query. Prints median times and the
// walker/ripgrep ratio measured in the same run.
//
//   fs_bridge_search_bench [runs]
//   fs_bridge_search_bench --make <folder> <files>   (the vault of bench/fs_search.sh)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/tasks.h"
#include "fake_app_handle.h"
#include "fs_bridge/fs_bridge.h"

using namespace tessaryn;
namespace fsys = std::filesystem;

namespace {

// `folders` folders of 100 notes (every 50th a README.md, every 7th mentioning an
// invoice), plus a skipped dependency folder that must not be listed.
void fill_vault(const fsys::path& root, int folders) {
  for (int d = 0; d < folders; ++d) {
    const fsys::path dir =
        root / ("area-" + std::to_string(d / 100)) / ("topic-" + std::to_string(d));
    fsys::create_directories(dir);
    for (int f = 0; f < 100; ++f) {
      const int n = d * 100 + f;
      const std::string name = n % 50 == 0 ? "README.md" : "Note " + std::to_string(n) + ".md";
      std::ofstream(dir / name) << "# Note " << f << "\nlorem ipsum dolor sit amet "
                                << (f % 7 == 0 ? "invoice" : "") << "\n";
    }
  }
  for (int f = 0; f < 500; ++f) {
    fsys::create_directories(root / "node_modules/pkg");
    std::ofstream(root / "node_modules/pkg" / ("m" + std::to_string(f) + ".js")) << "x";
  }
}

fsys::path make_vault() {
  std::string tmpl = (fsys::temp_directory_path() / "tessaryn-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::exit(1);
  fill_vault(tmpl, 100);
  return tmpl;
}

double median_ms(const Dispatcher& d, const Json& args, int runs, size_t& hits) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto r = d.call("fs_search_vault_files", args);
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    hits = r ? r->size() : 0;
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // --make <folder> <files>: only writes a vault of that many notes (for
  // bench/fs_search.sh) and exits.
  if (argc == 4 && std::string(argv[1]) == "--make") {
    fsys::create_directories(argv[2]);
    fill_vault(argv[2], std::max(1, std::atoi(argv[3]) / 100));
    return 0;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const fsys::path vault = make_vault();
  TaskRuntime runtime(2);
  testing::FakeAppHandle app;
  auto state = make_fs_watcher_state();

  Dispatcher with_rg(runtime);
  with_rg.add(fs_bridge_commands(state, app));
  Dispatcher walker_only(runtime);
  walker_only.add(fs_bridge_commands(state, app, FsBridgeOptions{{"/nonexistent/rg"}}));

  struct Query {
    const char* label;
    const char* text;
  } queries[] = {{"name \"note 42\"", "note 42"}, {"blank", ""}, {"content ?invoice", "?invoice"}};

  std::printf("vault: 10,000 notes in 100 folders (+500 skipped), %d runs, median\n", runs);
  for (const auto& q : queries) {
    const Json args{{"vaultPath", vault.string()}, {"query", q.text}, {"limit", 50}};
    size_t rg_hits = 0, walk_hits = 0;
    const double rg = median_ms(with_rg, args, runs, rg_hits);
    const double walk = median_ms(walker_only, args, runs, walk_hits);
    std::printf(
        "%-20s ripgrep %8.2f ms (%zu hits)  walker %8.2f ms (%zu hits)  walker/ripgrep %.2f\n",
        q.label, rg, rg_hits, walk, walk_hits, walk / rg);
  }
  fsys::remove_all(vault);
  return 0;
}
