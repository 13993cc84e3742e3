// Folder listing on the native side: the baselines of bench/fs_read_dir.sh (readdir with
// the entry type + JSON text, and the same with an lstat per entry) beside fs_read_dir
// itself with its result as the host's reply path receives it. Medians of `rounds`.
//   fs_bridge_read_dir_bench <folder> [rounds]
// With "--make <folder> <count>" it fills a new folder with `count` entries (one in ten
// a folder) and exits.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/json.h"
#include "core/tasks.h"
#include "fake_app_handle.h"
#include "fs_bridge/fs_bridge.h"

using namespace tessaryn;

namespace {

// JSON string text of a name: plain names are copied, anything else goes through the
// library's escaping.
void append_json_string(std::string& out, std::string_view s) {
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
  });
  if (plain) {
    out += '"';
    out += s;
    out += '"';
  } else {
    out += dump_json(Json(std::string(s)));
  }
}

// readdir (+ an lstat per entry when asked) and the listing's JSON text.
size_t list_as_json(const std::string& dir, bool with_lstat) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) std::exit(1);
  std::string out = "[";
  bool first = true;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    bool is_dir = e->d_type == DT_DIR;
    if (with_lstat) {
      struct stat st {};
      ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW);
      is_dir = S_ISDIR(st.st_mode);
    }
    if (!first) out += ',';
    first = false;
    out += "{\"isDirectory\":";
    out += is_dir ? "true" : "false";
    out += ",\"name\":";
    append_json_string(out, e->d_name);
    out += ",\"path\":";
    append_json_string(out, dir + "/" + e->d_name);
    out += '}';
  }
  out += ']';
  ::closedir(d);
  return out.size();
}

// After one untimed round, so a single round is not a cold one.
double median_ms(int rounds, const std::function<void()>& fn) {
  fn();
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--make") {
    const std::string dir = argv[2];
    const int count = std::atoi(argv[3]);
    if (::mkdir(dir.c_str(), 0755) != 0) return 1;
    for (int i = 0; i < count; ++i) {
      const std::string path = dir + "/entry-" + std::to_string(i) + (i % 10 == 0 ? "" : ".md");
      if (i % 10 == 0) {
        ::mkdir(path.c_str(), 0755);
      } else {
        ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      }
    }
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: fs_bridge_read_dir_bench <folder> [rounds]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  TaskRuntime runtime(2);
  testing::FakeAppHandle app;
  Dispatcher d(runtime);
  d.add(fs_bridge_commands(make_fs_watcher_state(), app));
  size_t bytes = 0;
  const double plain = median_ms(rounds, [&] { bytes = list_as_json(dir, false); });
  const double lstat = median_ms(rounds, [&] { list_as_json(dir, true); });
  size_t reply_bytes = 0;
  const double ours = median_ms(rounds, [&] {
    // As the host's reply path gets it: the result's JSON text, put in the reply envelope.
    std::promise<Result<JsonText>> done;
    d.dispatch_text(Invocation{"fs_read_dir", Json{{"dirPath", dir}}, "main"},
                    [&](Result<JsonText> r) { done.set_value(std::move(r)); });
    auto r = done.get_future().get();
    if (!r) std::exit(1);
    const std::string reply = R"({"ok":true,"value":)" + r->text + "}";
    reply_bytes = reply.size();
  });
  std::printf("baseline readdir with the entry type + JSON: %.1f ms (%zu bytes)\n", plain, bytes);
  std::printf("baseline readdir with an lstat per entry + JSON: %.1f ms\n", lstat);
  std::printf("fs_read_dir on the native side, reply text: %.1f ms (%zu bytes)\n", ours,
              reply_bytes);
  return 0;
}
