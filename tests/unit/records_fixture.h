// Shared set-up of the record store tests: the commands behind a real dispatcher, a fake
// application handle and a real SQLite database in a fresh temporary folder per test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/tasks.h"
#include "fake_app_handle.h"
#include "records/records.h"

namespace tessaryn::testing {

namespace fsys = std::filesystem;

class RecordsTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = (fsys::temp_directory_path() / "tessaryn-records-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    install(RecordsOptions{});
  }
  void TearDown() override {
    dispatcher.reset();
    state.reset();
    std::error_code ec;
    fsys::remove_all(root, ec);
  }

  // A fresh command table over the database file `db` (records.sqlite3 by default).
  void install(RecordsOptions options) {
    if (!options.db_path) options.db_path = db();
    dispatcher = std::make_unique<Dispatcher>(runtime);
    state = make_records_state(std::move(options));
    dispatcher->add(records_commands(state, app));
  }

  fsys::path db() const { return root / "records.sqlite3"; }

  Result<Json> call(std::string_view command, Json args = Json::object()) {
    return dispatcher->call(command, std::move(args));
  }

  // Calls a command that must succeed.
  Json ok(std::string_view command, Json args) {
    auto r = call(command, args);
    EXPECT_TRUE(r.has_value()) << command << " " << args.dump() << ": " << r.error();
    return r.value_or(Json());
  }

  // The ids of a records_query answer, in order.
  static std::vector<std::string> ids(const Json& page) {
    std::vector<std::string> out;
    for (const auto& r : page.at("rows")) out.push_back(r.at("id").get<std::string>());
    return out;
  }

  int64_t count(const std::string& entity) {
    return ok("records_query", {{"entity", entity}, {"limit", 0}}).at("total").get<int64_t>();
  }

  void write(const std::string& relative, const std::string& bytes) const {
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
  std::shared_ptr<RecordsState> state;
  std::unique_ptr<Dispatcher> dispatcher;
  fsys::path root;
};

}  // namespace tessaryn::testing
