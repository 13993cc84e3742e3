// fs_trash and fs_restore_trashed: the desktop's trash through GLib (g_file_trash), and
// the way back. An item is restored from the trash folders that g_file_trash fills: the
// home trash ($XDG_DATA_HOME/Trash) and, for a file on another file system, that file
// system's own ($topdir/.Trash/$uid or $topdir/.Trash-$uid). Each trashed item has an info
// file there naming its original path and when it was deleted.
#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>

#include "core/io_error.h"
#include "fs_bridge/fs_bridge.h"
#include "fs_bridge/internal.h"
#include "fs_bridge/vault_root.h"

namespace tessaryn::fs_bridge {
namespace {

constexpr std::string_view kNoTrash = "No trash: ";

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(void* o) const { g_object_unref(o); }
};
using GFilePtr = std::unique_ptr<GFile, GObjectUnref>;

// Where an item lives and is put back: its folder, as a descriptor for the move back and
// as the absolute path the trash records, and its name.
struct Place {
  UniqueFd parent;
  std::string parent_path;
  std::string name;
  std::string path() const { return join_path(parent_path, name); }
};

Result<Place> place_of(const std::string& path_arg, const std::optional<std::string>& vault_arg) {
  Place out;
  if (!vault_arg) {
    std::string p = make_absolute(normalize_vault_path(path_arg));
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto parent = parent_path(p);
    if (!parent || p == "/") return fail("Cannot trash " + p);
    out.parent_path = *parent;
    out.name = p.substr(p.rfind('/') + 1);
    out.parent = UniqueFd(::open(out.parent_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!out.parent) return fail(last_os_error());
    return out;
  }
  // In a vault: the folder is resolved beneath the root (links followed only inside it),
  // the last name is taken as it is, so a link is trashed itself, never what it names.
  auto root = VaultRoot::open(*vault_arg);
  if (!root) return fail(root.error());
  auto rel = root->relative(normalize_vault_path(path_arg));
  if (!rel) return fail(rel.error());
  while (!rel->empty() && rel->back() == '/') rel->pop_back();
  const size_t slash = rel->rfind('/');
  const std::string parent = slash == std::string::npos ? "" : rel->substr(0, slash);
  out.name = slash == std::string::npos ? *rel : rel->substr(slash + 1);
  if (out.name.empty() || out.name == "." || out.name == "..") {
    return fail(std::string(kOutsideVault));
  }
  auto real_parent = root->resolve(parent);
  if (!real_parent) return fail(real_parent.error());
  out.parent = root->open_beneath(parent, O_PATH | O_DIRECTORY);
  if (!out.parent) return fail(beneath_error(errno));
  out.parent_path = real_parent->empty() ? root->real() : root->real() + "/" + *real_parent;
  return out;
}

struct Trashed {
  std::string files_dir;  // the trash's files/ folder
  std::string info_path;  // the item's .trashinfo
  std::string name;       // its name in files/
  std::string deleted;    // DeletionDate, ISO 8601 to the second: compares as text
  int64_t written = 0;    // the info file's modification time in ns, for the same second
};

// The mount point holding `path` (the highest ancestor on the same device).
std::string top_dir(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "/";
  std::string top = path;
  for (auto parent = parent_path(top); parent && !parent->empty(); parent = parent_path(top)) {
    struct stat pst {};
    if (::stat(parent->c_str(), &pst) != 0 || pst.st_dev != st.st_dev) break;
    top = *parent;
    if (top == "/") break;
  }
  return top;
}

// The items of one trash folder that were deleted from `original`. `top` is the folder its
// relative paths are relative to (empty for the home trash, whose paths are absolute).
void find_in(const std::string& trash, const std::string& top, const std::string& original,
             std::vector<Trashed>& out) {
  const std::string info_dir = trash + "/info";
  DIR* d = ::opendir(info_dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string_view file = e->d_name;
    if (!file.ends_with(".trashinfo")) continue;
    const std::string info_path = info_dir + "/" + std::string(file);
    std::ifstream in(info_path);
    std::string line, path, deleted;
    while (std::getline(in, line)) {
      if (line.starts_with("Path=")) path = line.substr(5);
      if (line.starts_with("DeletionDate=")) deleted = line.substr(13);
    }
    std::unique_ptr<char, decltype(&g_free)> decoded(g_uri_unescape_string(path.c_str(), nullptr),
                                                     g_free);
    if (!decoded) continue;
    std::string full = decoded.get();
    if (!full.starts_with('/')) full = join_path(top, full);
    if (full != original) continue;
    struct stat st {};
    const int64_t written = ::stat(info_path.c_str(), &st) == 0
                                ? int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec
                                : 0;
    out.push_back({trash + "/files", info_path,
                   std::string(file.substr(0, file.size() - std::string_view(".trashinfo").size())),
                   deleted, written});
  }
  ::closedir(d);
}

}  // namespace

Result<Json> trash_item(const std::string& path_arg, const std::optional<std::string>& vault_arg) {
  auto place = place_of(path_arg, vault_arg);
  if (!place) return fail(place.error());
  GFilePtr file(g_file_new_for_path(place->path().c_str()));
  GError* raw = nullptr;
  if (!g_file_trash(file.get(), nullptr, &raw)) {
    std::unique_ptr<GError, GErrorFree> error(raw);
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)) {
      return fail(std::string(kNoTrash) + error->message);
    }
    return fail(std::string(error->message));
  }
  return Json{{"trashed", true}};
}

Result<Json> restore_trashed(const std::string& path_arg,
                             const std::optional<std::string>& vault_arg) {
  auto place = place_of(path_arg, vault_arg);
  if (!place) return fail(place.error());
  const std::string original = place->path();

  std::vector<Trashed> found;
  find_in(std::string(g_get_user_data_dir()) + "/Trash", "", original, found);
  const std::string top = top_dir(place->parent_path);
  const std::string uid = std::to_string(::getuid());
  find_in(top + "/.Trash/" + uid, top, original, found);
  find_in(top + "/.Trash-" + uid, top, original, found);
  if (found.empty()) return fail("Nothing in the trash was deleted from " + original);
  const Trashed& latest =
      *std::max_element(found.begin(), found.end(), [](const Trashed& a, const Trashed& b) {
        return a.deleted != b.deleted ? a.deleted < b.deleted : a.written < b.written;
      });

  struct stat st {};
  if (::fstatat(place->parent.get(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return fail("Something already exists at " + original);
  }
  const std::string source = latest.files_dir + "/" + latest.name;
  if (::renameat2(AT_FDCWD, source.c_str(), place->parent.get(), place->name.c_str(),
                  RENAME_NOREPLACE) != 0) {
    if (errno != EXDEV) return fail(last_os_error());
    // Another file system: GLib copies it over, links as links.
    GFilePtr from(g_file_new_for_path(source.c_str()));
    GFilePtr to(g_file_new_for_path(original.c_str()));
    GError* raw = nullptr;
    if (!g_file_move(from.get(), to.get(), G_FILE_COPY_NOFOLLOW_SYMLINKS, nullptr, nullptr, nullptr,
                     &raw)) {
      std::unique_ptr<GError, GErrorFree> error(raw);
      return fail(std::string(error->message));
    }
  }
  ::unlink(latest.info_path.c_str());
  return Json{{"restored", true}};
}

}  // namespace tessaryn::fs_bridge
