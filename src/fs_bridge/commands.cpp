// The file bridge's rows of the command table.
#include "fs_bridge/fs_bridge.h"
#include "fs_bridge/internal.h"

namespace tessaryn {
namespace {

using namespace fs_bridge;

// Decodes one argument or returns its error text from the enclosing handler.
#define FS_ARG(var, expr)                                 \
  auto var##_decoded = (expr);                            \
  if (!var##_decoded) return fail(var##_decoded.error()); \
  auto& var = *var##_decoded

}  // namespace

std::vector<CommandRow> fs_bridge_commands(std::shared_ptr<FsWatcherState> state, AppHandle& app) {
  return fs_bridge_commands(std::move(state), app, FsBridgeOptions{});
}

std::vector<CommandRow> fs_bridge_commands(std::shared_ptr<FsWatcherState> state, AppHandle& app,
                                           FsBridgeOptions options) {
  auto tools = std::make_shared<const std::vector<std::string>>(std::move(options.search_tools));
  std::vector<CommandRow> rows;
  rows.push_back({"fs_read_dir",
                  CommandExec::Task,
                  {},
                  [](const Args& a, const CallContext&) -> Result<JsonText> {
                    FS_ARG(dir, a.required<std::string>("dirPath"));
                    return read_dir(dir);
                  }});
  rows.push_back(
      {"fs_read_file", CommandExec::Task, [](const Args& a, const CallContext&) -> Result<Json> {
         FS_ARG(file, a.required<std::string>("filePath"));
         FS_ARG(encoding, a.optional<std::string>("encoding"));
         return read_file(file, encoding);
       }});
  rows.push_back(
      {"fs_write_file", CommandExec::Task, [](const Args& a, const CallContext&) -> Result<Json> {
         FS_ARG(file, a.required<std::string>("filePath"));
         FS_ARG(content, a.required<std::string>("content"));
         FS_ARG(encoding, a.optional<std::string>("encoding"));
         return write_file(file, content, encoding);
       }});
  rows.push_back(
      {"fs_create_dir", CommandExec::Task, [](const Args& a, const CallContext&) -> Result<Json> {
         FS_ARG(dir, a.required<std::string>("dirPath"));
         return create_dir(dir);
       }});
  rows.push_back(
      {"fs_delete_item", CommandExec::Task, [](const Args& a, const CallContext&) -> Result<Json> {
         FS_ARG(target, a.required<std::string>("targetPath"));
         return delete_item(target);
       }});
  rows.push_back(
      {"fs_move_item", CommandExec::Task, [](const Args& a, const CallContext&) -> Result<Json> {
         FS_ARG(src, a.required<std::string>("srcPath"));
         FS_ARG(dest, a.required<std::string>("destPath"));
         return move_item(src, dest);
       }});
  rows.push_back({"fs_watch_vault", CommandExec::Task,
                  [state, &app](const Args& a, const CallContext&) -> Result<Json> {
                    FS_ARG(target, a.required<std::string>("targetPath"));
                    return watch_vault(*state, app, target);
                  }});
  rows.push_back({"fs_unwatch_vault", CommandExec::Task,
                  [state](const Args& a, const CallContext&) -> Result<Json> {
                    FS_ARG(target, a.required<std::string>("targetPath"));
                    return unwatch_vault(*state, target);
                  }});
  rows.push_back({"fs_search_vault_files", CommandExec::Blocking,
                  [tools](const Args& a, const CallContext&) -> Result<Json> {
                    FS_ARG(vault, a.required<std::string>("vaultPath"));
                    FS_ARG(query, a.optional<std::string>("query"));
                    FS_ARG(limit, a.optional<uint64_t>("limit"));
                    return search_vault_files(vault, query.value_or(""), limit.value_or(50),
                                              *tools);
                  }});
  rows.push_back({"fs_get_wsl_info", CommandExec::Task,
                  [](const Args&, const CallContext&) -> Result<Json> { return wsl_info(); }});
  return rows;
}

}  // namespace tessaryn
