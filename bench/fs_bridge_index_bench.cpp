// The vault's file index: its build beside `rg --files` of the same tree, quick open per
// key of a typed word (p50/p99) beside the same `rg --files`, and the index's memory.
// Vaults of 100,000 and 1,000,000 files are written to a temporary folder first (empty
// files: only names matter here).
//
//   fs_bridge_index_bench [files...]      (default: 100000 1000000)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/process.h"
#include "fs_bridge/file_index.h"

using namespace tessaryn;
namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The queries typed further down are built from these words and the numbers in the file names.
const char* const kWords[] = {"meeting", "plan",    "budget", "review",  "notes",  "design",
                              "invoice", "roadmap", "draft",  "summary", "client", "project",
                              "weekly",  "report",  "ideas",  "journal", "sprint", "retro"};

// Folders of 100 files, three levels deep, names of two or three words and a number.
void fill_vault(const fsys::path& root, size_t files) {
  // A fixed seed makes each run write the same tree, so timings compare across runs.
  std::mt19937 rng(42);
  auto word = [&] { return std::string(kWords[rng() % std::size(kWords)]); };
  // d counts folders of up to 100 files: 250 files give folders 0, 1 and 2, the last holding 50.
  // The number in the top, middle and leaf level changes every 1000, 10 and 1 folders, and each
  // level's word is drawn afresh for every folder.
  for (size_t d = 0; d * 100 < files; ++d) {
    const fsys::path dir = root / (word() + "-" + std::to_string(d / 1000)) /
                           (word() + "-" + std::to_string(d / 10)) /
                           (word() + "-" + std::to_string(d));
    fsys::create_directories(dir);
    for (size_t f = 0; f < 100 && d * 100 + f < files; ++f) {
      std::string name = word() + "-" + word();
      if (rng() % 2) name += "-" + word();
      // The running number d*100+f makes every name unique; rng() % 4 is nonzero about three times
      // in four, so most files end in .md and the rest in .pdf.
      name += "-" + std::to_string(d * 100 + f) + (rng() % 4 ? ".md" : ".pdf");
      const int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the vector by value so the caller's order is kept; the index p*size is truncated and
// capped at the last element, so 5 values at p 0.5 pick index 2.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// lines is the count of newline-ended lines in rg's output, 0 when run_process returns nothing, so
// it can be set beside the index's file count.
double rg_files_ms(const fsys::path& vault, size_t& lines) {
  ProcessSpec rg_files;
  rg_files.argv = {"rg", "--files"};
  rg_files.cwd = vault.string();
  const auto start = Clock::now();
  auto out = run_process(rg_files);
  const double ms = ms_since(start);
  lines = out ? static_cast<size_t>(std::count(out->out.begin(), out->out.end(), '\n')) : 0;
  return ms;
}

void run(size_t files) {
  std::string tmpl = (fsys::temp_directory_path() / "tessaryn-index-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::exit(1);
  const fsys::path vault = tmpl;
  auto start = Clock::now();
  fill_vault(vault, files);
  std::printf("\n== %zu files (written in %.1f s)\n", files, ms_since(start) / 1000);

  std::vector<double> rg, build;
  size_t rg_lines = 0;
  size_t indexed = 0, bytes = 0;
  // A new FileIndex each round makes every build start from scratch; indexed and bytes keep the
  // last round's figures.
  for (int round = 0; round < 5; ++round) {
    rg.push_back(rg_files_ms(vault, rg_lines));
    fs_bridge::FileIndex index(vault.string());
    start = Clock::now();
    index.ensure_built();
    build.push_back(ms_since(start));
    indexed = index.files().size();
    bytes = index.memory_bytes();
  }
  const double rg_p50 = percentile(rg, 0.5);
  const double build_p50 = percentile(build, 0.5);
  std::printf("rg --files      p50 %8.1f ms (%zu files)\n", rg_p50, rg_lines);
  std::printf("index build     p50 %8.1f ms (%zu files)  index/rg %.2f\n", build_p50, indexed,
              build_p50 / rg_p50);
  // Scales memory to 100,000 files: 20 MiB for 1,000,000 files prints 2.0 MiB.
  std::printf("index memory        %8.1f MiB, %.1f MiB per 100,000 files (%.0f bytes a file)\n",
              static_cast<double>(bytes) / (1 << 20),
              static_cast<double>(bytes) / (1 << 20) * 100000.0 / static_cast<double>(indexed),
              static_cast<double>(bytes) / static_cast<double>(indexed));

  // A separately built index, so no query pays for the build.
  fs_bridge::FileIndex index(vault.string());
  index.ensure_built();
  // Each word typed a key at a time, every prefix one query, as the page asks.
  const char* typed[] = {"meetingplan", "budrev", "weeklyreport", "sprintretro12", "invoice-99"};
  std::vector<double> times;
  size_t hits = 0;
  // The five words have 11+6+12+13+10 = 52 characters, so three rounds give 156 timed queries.
  for (int round = 0; round < 3; ++round) {
    for (const char* word : typed) {
      const std::string w = word;
      for (size_t n = 1; n <= w.size(); ++n) {
        start = Clock::now();
        // Each query asks for at most 50 results; hits is summed only so the results are used.
        hits += index.quick_open(w.substr(0, n), 50).size();
        times.push_back(ms_since(start));
      }
    }
  }
  std::printf(
      "quick open      p50 %8.2f ms  p99 %8.2f ms  (%zu queries, per key of 5 words)"
      "  p50/rg --files %.2f\n",
      percentile(times, 0.5), percentile(times, 0.99), times.size(),
      percentile(times, 0.5) / rg_p50);
  (void)hits;
  // Removed after each size, so the next size writes its own tree.
  fsys::remove_all(vault);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  // Each argument is a file count; text that does not parse becomes 0.
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {100000, 1000000};
  for (size_t n : sizes) run(n);
  return 0;
}
