/*
 * Decides which targets may be handed to the desktop launcher and starts it. check_openable is the
 * single gate, and start_launcher calls it before spawning, so both public entry points refuse the
 * same targets. open_with_default_app then polls the launcher's exit status for a short grace
 * period, while launch_default_app hands the child straight to the background reaper.
 */
#include "core/opener.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "core/fs_util.h"
#include "core/io_error.h"
#include "core/process.h"
#include "core/strings.h"

namespace tessaryn {
namespace fs = std::filesystem;

namespace {

// Letters, digits, '+', '-' and '.' are the characters a scheme may use after its leading letter.
bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// Whether the file reads as a desktop entry: the launcher would start the program the
// entry names, whatever the file is called.
bool looks_like_desktop_entry(const std::string& path) {
  // Only the first 4096 bytes are read, and the first line that is not blank or a '#' comment
  // decides. "# note\n\n[Desktop Entry]" counts as a desktop entry; "[Other]" does not.
  auto head = read_file_head(path, 4096);
  if (!head) return false;
  std::string_view rest = *head;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = trim_whitespace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    return line == "[Desktop Entry]";
  }
  return false;
}

bool named_desktop_entry(const fs::path& path) {
  // The suffix check ignores case, so "App.DESKTOP" also counts.
  return ascii_lower(path.filename().string()).ends_with(".desktop");
}

// The launcher's documented exit statuses.
std::string launcher_failure(int status) {
  switch (status) {
    case 1:
      return "error in command line syntax";
    case 2:
      return "the file or address does not exist";
    case 3:
      return "no application is available to open it";
    case 4:
      return "the action failed";
    default:
      return "the launcher failed";
  }
}

Result<pid_t> start_launcher(const std::string& target, const OpenerOptions& options) {
  if (auto allowed = check_openable(target); !allowed) return fail(allowed.error());
  SpawnSpec launcher;
  launcher.argv = {options.launcher, target};
  auto pid = spawn_process(launcher);
  if (!pid) return fail("Failed to start " + options.launcher + ": " + pid.error());
  return pid;
}

}  // namespace

std::optional<std::string> uri_scheme(std::string_view text) {
  const size_t colon = text.find(':');
  // An empty scheme, as in ":foo", is not a scheme.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  // The first character must be a letter, so "1a:b" has no scheme and is later treated as a path.
  if (std::isalpha(static_cast<unsigned char>(text.front())) == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  if (!std::all_of(scheme.begin(), scheme.end(), is_scheme_char)) return std::nullopt;
  return ascii_lower(scheme);
}

bool is_external_address(std::string_view uri) {
  const auto scheme = uri_scheme(uri);
  if (!scheme) return false;
  if (*scheme == "http" || *scheme == "https") {
    // Only a hierarchical address with a host, not "http:foo".
    const std::string_view rest = uri.substr(scheme->size() + 1);
    return rest.size() > 2 && rest.starts_with("//");
  }
  return *scheme == "mailto" || *scheme == "tel";
}

Result<void> check_openable(const std::string& target) {
  const std::string refused = "Refusing to open " + target + ": ";
  if (is_external_address(target)) return {};
  // Any other scheme is refused here, "file:" included.
  if (uri_scheme(target)) {
    return fail(refused +
                "Only http, https, mailto and tel addresses and plain files and folders can be "
                "opened");
  }
  if (!target.starts_with('/')) return fail(refused + "not an address or an absolute path");
  struct stat st {};
  // stat follows symbolic links, so a link to a folder is judged as a folder.
  if (::stat(target.c_str(), &st) != 0) return fail(refused + last_os_error());
  if (S_ISDIR(st.st_mode)) return {};
  if (!S_ISREG(st.st_mode)) return fail(refused + "not a file or a folder");
  // Any execute bit, whether for owner, group or others, is enough to refuse.
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
    return fail(refused + "it is an executable file");
  }
  std::error_code ec;
  // If the path cannot be resolved, only the given name and the file's contents are checked. A
  // link named "notes.txt" that points to "x.desktop" is caught through its resolved path.
  const fs::path real = fs::canonical(target, ec);
  if (named_desktop_entry(target) || (!ec && named_desktop_entry(real)) ||
      looks_like_desktop_entry(target)) {
    return fail(refused + "it is a desktop entry");
  }
  return {};
}

Result<void> open_with_default_app(const std::string& target, const OpenerOptions& options) {
  auto pid = start_launcher(target, options);
  if (!pid) return fail(pid.error());

  // The launcher usually exits at once after handing the target over; some keep running
  // as long as the application they started. Wait for a verdict only briefly.
  const auto deadline = std::chrono::steady_clock::now() + options.launcher_grace;
  // The sleeps grow 5, 10, 20, 40, 80 ms and are then capped at 100 ms.
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(*pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done == *pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      if (WIFEXITED(status)) {
        return fail(options.launcher + " could not open " + target + ": " +
                    launcher_failure(WEXITSTATUS(status)) + " (exit status " +
                    std::to_string(WEXITSTATUS(status)) + ")");
      }
      return fail(options.launcher + " could not open " + target + ": ended by signal " +
                  std::to_string(WTERMSIG(status)));
    }
    // Any waitpid error other than EINTR ends the wait as a success.
    if (done < 0) return {};  // already reaped elsewhere; nothing more to learn
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  // A launcher still running after the grace is taken to have handed the target over, and it is
  // reaped later.
  reap_in_background(*pid);
  return {};
}

Result<void> launch_default_app(const std::string& target, const OpenerOptions& options) {
  auto pid = start_launcher(target, options);
  if (!pid) return fail(pid.error());
  reap_in_background(*pid);
  return {};
}

}  // namespace tessaryn
