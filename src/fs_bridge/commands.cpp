// The file bridge's rows of the command table. With the optional `vaultPath` argument the
// file commands are confined to that vault (the interface's vault passes it on every call);
// without it they are the plain file calls they always were.
#include "fs_bridge/file_index.h"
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

// Builds the same table with a default-constructed FsBridgeOptions.
std::vector<CommandRow> fs_bridge_commands(std::shared_ptr<FsWatcherState> state, AppHandle& app) {
  return fs_bridge_commands(std::move(state), app, FsBridgeOptions{});
}

std::vector<CommandRow> fs_bridge_commands(std::shared_ptr<FsWatcherState> state, AppHandle& app,
                                           FsBridgeOptions options) {
  // The search tool list is moved into one shared, read-only vector, which the
  // fs_search_vault_files handler captures so it lives as long as that handler.
  auto tools = std::make_shared<const std::vector<std::string>>(std::move(options.search_tools));
  std::vector<CommandRow> rows;
  // This row has an extra empty field before its handler, and its handler returns JsonText where
  // the others return Json.
  rows.push_back({"fs_read_dir",
                  CommandExec::Task,
                  {},
                  [](const Args& a, const CallContext&) -> Result<JsonText> {
                    // When decoding fails, FS_ARG returns the error from this lambda at once, so
                    // later arguments are not read.
                    FS_ARG(dir, a.required<std::string>("dirPath"));
                    FS_ARG(vault, a.optional<std::string>("vaultPath"));
                    // Only a vaultPath that is present selects the vault-confined call; when it is
                    // absent, the plain read runs.
                    return vault ? read_dir_in(*vault, dir) : read_dir(dir);
                  }});
  rows.push_back(
      {"fs_read_file", CommandExec::Task, [](const Args& a, const CallContext&) -> Result<Json> {
         FS_ARG(file, a.required<std::string>("filePath"));
         FS_ARG(encoding, a.optional<std::string>("encoding"));
         FS_ARG(vault, a.optional<std::string>("vaultPath"));
         // encoding is passed on as it was decoded, so an absent encoding reaches the read call as
         // absent.
         return vault ? read_file_in(*vault, file, encoding) : read_file(file, encoding);
       }});
  rows.push_back(
      {"fs_write_file", CommandExec::Task, [](const Args& a, const CallContext&) -> Result<Json> {
         FS_ARG(file, a.required<std::string>("filePath"));
         FS_ARG(content, a.required<std::string>("content"));
         FS_ARG(encoding, a.optional<std::string>("encoding"));
         FS_ARG(vault, a.optional<std::string>("vaultPath"));
         // The vault-confined write takes the vault first, then the same arguments as the plain
         // write, in the same order.
         return vault ? write_file_in(*vault, file, content, encoding)
                      : write_file(file, content, encoding);
       }});
  rows.push_back(
      {"fs_create_dir", CommandExec::Task, [](const Args& a, const CallContext&) -> Result<Json> {
         FS_ARG(dir, a.required<std::string>("dirPath"));
         FS_ARG(vault, a.optional<std::string>("vaultPath"));
         // Same pattern as the other file commands: the vault-confined variant is chosen only when
         // vaultPath was given.
         return vault ? create_dir_in(*vault, dir) : create_dir(dir);
       }});
  rows.push_back(
      {"fs_delete_item", CommandExec::Task, [](const Args& a, const CallContext&) -> Result<Json> {
         FS_ARG(target, a.required<std::string>("targetPath"));
         FS_ARG(vault, a.optional<std::string>("vaultPath"));
         return vault ? delete_item_in(*vault, target) : delete_item(target);
       }});
  rows.push_back(
      {"fs_move_item", CommandExec::Task, [](const Args& a, const CallContext&) -> Result<Json> {
         FS_ARG(src, a.required<std::string>("srcPath"));
         FS_ARG(dest, a.required<std::string>("destPath"));
         FS_ARG(vault, a.optional<std::string>("vaultPath"));
         // Source and destination are both resolved by the callee; with a vault, move_item_in
         // receives the vault ahead of them.
         return vault ? move_item_in(*vault, src, dest) : move_item(src, dest);
       }});
  rows.push_back(
      {"fs_check_vault", CommandExec::Task, [](const Args& a, const CallContext&) -> Result<Json> {
         // Here vaultPath is required, because the command checks that folder itself rather than a
         // path inside it.
         FS_ARG(vault, a.required<std::string>("vaultPath"));
         return check_vault(vault);
       }});
  rows.push_back({"fs_watch_vault", CommandExec::Task,
                  [state, &app](const Args& a, const CallContext&) -> Result<Json> {
                    FS_ARG(target, a.required<std::string>("targetPath"));
                    // state is dereferenced without a check, so the pointer passed to
                    // fs_bridge_commands must not be null.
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
                    // limit decodes as an unsigned 64-bit number and becomes 50 when absent; an
                    // absent query becomes the empty string.
                    FS_ARG(limit, a.optional<uint64_t>("limit"));
                    // A search reads file contents: never of a folder that cannot be a vault.
                    if (auto checked = check_vault(vault); !checked) return fail(checked.error());
                    // The tools vector is passed by reference, and the shared pointer captured
                    // above keeps it alive for the call.
                    return search_vault_files(vault, query.value_or(""), limit.value_or(50),
                                              *tools);
                  }});
  rows.push_back({"fs_copy_into_vault", CommandExec::Blocking,
                  [](const Args& a, const CallContext&) -> Result<Json> {
                    FS_ARG(src, a.required<std::string>("srcPath"));
                    FS_ARG(dest, a.required<std::string>("destPath"));
                    FS_ARG(vault, a.required<std::string>("vaultPath"));
                    // Unlike the optional vault of the other copy and move commands, the vault is
                    // required here, and it is passed first.
                    return copy_into_vault(vault, src, dest);
                  }});
  rows.push_back({"fs_quick_open", CommandExec::Blocking,
                  [state](const Args& a, const CallContext&) -> Result<Json> {
                    FS_ARG(vault, a.required<std::string>("vaultPath"));
                    // query is required here, unlike in fs_search_vault_files, so a missing query
                    // is an error rather than an empty search.
                    FS_ARG(query, a.required<std::string>("query"));
                    FS_ARG(limit, a.optional<uint64_t>("limit"));
                    // An empty query answers nothing: the page shows recent files then.
                    if (trim_unicode(query).empty()) return Json::array();
                    // index_for checks the vault, then returns the watcher's index if there is
                    // one. Otherwise it returns a fresh FileIndex that quick_open walks first and
                    // that is dropped when this handler returns, so each unwatched call walks the
                    // vault again.
                    auto index = index_for(*state, vault);
                    if (!index) return fail(index.error());
                    return (*index)->quick_open(query, limit.value_or(50));
                  }});
  rows.push_back({"fs_backlinks", CommandExec::Blocking,
                  [state](const Args& a, const CallContext&) -> Result<Json> {
                    FS_ARG(vault, a.required<std::string>("vaultPath"));
                    FS_ARG(file, a.required<std::string>("filePath"));
                    // The file is made relative to the vault first, so a file outside it fails
                    // before any index is found or walked.
                    auto rel = vault_relative(vault, file);
                    if (!rel) return fail(rel.error());
                    auto index = index_for(*state, vault);
                    if (!index) return fail(index.error());
                    // The first backlinks or link_graph call on an index reads the links of every
                    // note it holds.
                    return (*index)->backlinks(*rel);
                  }});
  rows.push_back({"fs_link_graph", CommandExec::Blocking,
                  [state](const Args& a, const CallContext&) -> Result<Json> {
                    FS_ARG(vault, a.required<std::string>("vaultPath"));
                    auto index = index_for(*state, vault);
                    if (!index) return fail(index.error());
                    // link_graph takes no file, only the vault, and numbers its nodes by the
                    // index's note order.
                    return (*index)->link_graph();
                  }});
  rows.push_back(
      {"fs_trash", CommandExec::Blocking, [](const Args& a, const CallContext&) -> Result<Json> {
         FS_ARG(path, a.required<std::string>("path"));
         FS_ARG(vault, a.optional<std::string>("vaultPath"));
         // trash_item takes the path first and the optional vault second, the reverse of the *_in
         // calls above.
         return trash_item(path, vault);
       }});
  rows.push_back({"fs_restore_trashed", CommandExec::Blocking,
                  [](const Args& a, const CallContext&) -> Result<Json> {
                    FS_ARG(path, a.required<std::string>("path"));
                    FS_ARG(vault, a.optional<std::string>("vaultPath"));
                    // Takes the same argument order as trash_item: the path first, then the
                    // optional vault.
                    return restore_trashed(path, vault);
                  }});
  rows.push_back({"fs_get_wsl_info", CommandExec::Task,
                  [](const Args&, const CallContext&) -> Result<Json> { return wsl_info(); }});
  return rows;
}

}  // namespace tessaryn
