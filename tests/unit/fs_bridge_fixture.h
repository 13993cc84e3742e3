// Shared set-up of the file bridge tests: the commands behind a real dispatcher, a fake
// application handle and a fresh temporary folder per test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/command.h"
#include "core/tasks.h"
#include "fake_app_handle.h"
#include "fs_bridge/fs_bridge.h"

namespace tessaryn::testing {

namespace fsys = std::filesystem;

class FsBridgeTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = (fsys::temp_directory_path() / "tessaryn-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    install(FsBridgeOptions{});
  }
  void TearDown() override {
    std::error_code ec;
    fsys::permissions(root, fsys::perms::owner_all, fsys::perm_options::add, ec);
    fsys::remove_all(root, ec);
  }

  // Replaces the command table, e.g. to point the search at other tool locations.
  void install(FsBridgeOptions options) {
    dispatcher = std::make_unique<Dispatcher>(runtime);
    dispatcher->add(fs_bridge_commands(state, app, std::move(options)));
  }

  Result<Json> call(std::string_view command, Json args = Json::object()) {
    return dispatcher->call(command, std::move(args));
  }

  std::string path(const std::string& relative) const { return (root / relative).string(); }

  void write(const std::string& relative, const std::string& bytes) const {
    fsys::create_directories((root / relative).parent_path());
    std::ofstream(root / relative, std::ios::binary) << bytes;
  }

  std::string read(const std::string& relative) const {
    std::ifstream in(root / relative, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  TaskRuntime runtime{2};
  FakeAppHandle app;
  std::shared_ptr<FsWatcherState> state = make_fs_watcher_state();
  std::unique_ptr<Dispatcher> dispatcher;
  fsys::path root;
};

}  // namespace tessaryn::testing
