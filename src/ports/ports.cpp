/*
 * Lists the local TCP ports that development servers listen on, and stops or opens them.
 * list_ports reads a snapshot of the proc tree and runs lsof in its field mode.
 * parse_lsof_listeners turns the lsof output into Listener values, and build_process_items turns
 * those into JSON items, taking the command line and name from the snapshot and a label from
 * classify. ports_commands wraps listing, stopping and opening as command rows that share one copy
 * of the options. Stopping walks the proc tree again to confirm the id before it sends a signal.
 */
#include "ports/ports.h"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <memory>
#include <set>

#include "core/fs_util.h"
#include "core/process.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace tessaryn {
namespace fs = std::filesystem;

namespace {

// System helpers that listen on ports but are never a user's development server.
constexpr std::string_view kExcluded[] = {
    "rapportd",  "controlcenter", "logioptions",       "adoberesource", "google drive",
    "onedrive",  "launchd",       "identityservicesd", "apsd",          "sharingd",
    "symptomsd", "cupsd",         "airplay",           "apple",         "code helper",
};

// Ports from here up are the ephemeral range; only the usual dev-server runtimes there.
constexpr uint16_t kFirstHighPort = 49152;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars alone accepts a numeric prefix, so the end check rejects trailing text: "80x" and
  // "" both give nullopt, and "70000" fails for uint16_t as out of range.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

uint32_t own_pid(const PortsOptions& options) {
  // A nonzero self_pid replaces the running process's id in every own-process check below.
  return options.self_pid != 0 ? options.self_pid : static_cast<uint32_t>(::getpid());
}

// Whether the environment of `pid` names `self` as the process that started it.
bool started_by(uint32_t pid, uint32_t self, const fs::path& proc_root) {
  // The environment file is a run of NUL-separated NAME=value entries; a read that fails counts as
  // not started by `self`.
  auto environ = read_file_head(proc_root / std::to_string(pid) / "environ");
  if (!environ) return false;
  // The whole entry must match, so a value that only begins with the id does not count: for self
  // 12, an entry ending "=123" is rejected.
  const std::string entry = std::string(kStartedByVariable) + "=" + std::to_string(self);
  std::string_view rest(*environ);
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    if (rest.substr(0, end) == entry) return true;
    // The last entry may lack its NUL; find then gives npos, substr takes the rest, and the loop
    // ends after comparing it.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// Numeric entries of the proc folder: the ids of the processes (not their threads).
template <class Fn>
void for_each_pid(const fs::path& proc_root, Fn&& fn) {
  // The deleter is closedir, so the handle is released on every return, including an early stop
  // requested by the callback.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(proc_root.c_str()), ::closedir);
  if (!dir) return;
  while (dirent* entry = ::readdir(dir.get())) {
    // Non-numeric entries such as "self" are skipped by parse_decimal; the callback returns false
    // to end the walk early.
    if (auto pid = parse_decimal<uint32_t>(entry->d_name)) {
      if (!fn(*pid)) return;
    }
  }
}

// Result of classify: the label shown for a listener and, when a rule matched, the framework group
// it belongs to.
struct Classification {
  std::string label;
  std::optional<std::string> framework;
};

// Lower-cases both inputs and takes the first row whose test holds, so row order is precedence:
// "node /srv/node_modules/.bin/vite" is a Vite Dev Server, because the vite row comes first and
// the node row only looks at the name.
Classification classify(const std::string& command_line, const std::string& display_name) {
  const std::string cmd = ascii_lower(command_line);
  const std::string name = ascii_lower(display_name);
  struct Row {
    bool hit;
    const char* label;
    const char* framework;
  };
  // Most tests are substring checks on the full command line; the Docker row also checks the name,
  // and the last two rows check only the name.
  const Row rows[] = {
      {(contains(cmd, "tessaryn") && contains(cmd, "agent")) || contains(cmd, "tzagent"),
       "Tessaryn Agent Runtime", "Tessaryn"},
      {contains(cmd, "vite"), "Vite Dev Server", "Vite"},
      {contains(cmd, "next"), "Next.js App", "Next.js"},
      {contains(cmd, "uvicorn") || contains(cmd, "fastapi"), "FastAPI Backend", "FastAPI"},
      {contains(cmd, "streamlit"), "Streamlit App", "Streamlit"},
      {contains(cmd, "flask"), "Flask App", "Flask"},
      {contains(cmd, "django"), "Django App", "Django"},
      {contains(name, "docker") || contains(cmd, "docker"), "Docker Service", "Docker"},
      {contains(cmd, "mongod") || contains(cmd, "mongo"), "MongoDB", "Database"},
      {contains(cmd, "redis"), "Redis", "Cache"},
      {contains(cmd, "postgres"), "PostgreSQL", "Database"},
      {contains(name, "node"), "Node.js App", "Node.js"},
      {contains(name, "python"), "Python Server", "Python"},
  };
  for (const auto& row : rows) {
    if (row.hit) return {row.label, std::string(row.framework)};
  }
  // When no rule matches, the listener's own name is the label and there is no framework; "Local
  // Web App" is used when even the name is empty.
  return {display_name.empty() ? "Local Web App" : display_name, std::nullopt};
}

}  // namespace

// Maps each readable pid under proc_root to its name and argument list; a process that exits
// between the directory walk and the comm read is skipped.
ProcessSnapshot take_process_snapshot(const fs::path& proc_root) {
  ProcessSnapshot snapshot;
  for_each_pid(proc_root, [&](uint32_t pid) {
    const fs::path dir = proc_root / std::to_string(pid);
    auto comm = read_file_head(dir / "comm");
    if (!comm) return true;  // gone while we looked
    ProcessInfo info;
    info.name = *comm;
    // comm ends with a newline that is not part of the name.
    if (!info.name.empty() && info.name.back() == '\n') info.name.pop_back();
    if (auto cmdline = read_file_head(dir / "cmdline")) {
      std::string_view rest = *cmdline;
      // Programs that rewrite their title may leave NUL padding behind it.
      while (!rest.empty() && rest.back() == '\0') rest.remove_suffix(1);
      while (!rest.empty()) {
        size_t end = rest.find('\0');
        // Each NUL-separated piece is one argument; an empty argument stays as an empty string.
        info.argv.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
    }
    // The kernel keeps only 15 bytes of a name; prefer the program's file name when it
    // is the untruncated form of the same name.
    if (info.name.size() == 15 && !info.argv.empty()) {
      std::string base = fs::path(info.argv[0]).filename().string();
      // Example: comm "abcdefghijklmno" (15 bytes) with argv[0] "/opt/bin/abcdefghijklmnopq"
      // becomes "abcdefghijklmnopq"; a base name that does not begin with the truncated name is
      // ignored.
      if (base.size() > info.name.size() && base.starts_with(info.name)) info.name = base;
    }
    snapshot.emplace(pid, std::move(info));
    return true;
  });
  return snapshot;
}

// Reads lsof's -F output line by line: a "p" line sets the current process, a "c" line sets its
// command, and each following "n" line is an address whose port becomes one Listener for that
// process.
std::vector<Listener> parse_lsof_listeners(std::string_view output) {
  const std::string text = utf8_lossy(output);
  std::vector<Listener> listeners;
  std::set<uint16_t> seen;
  uint32_t pid = 0;
  // Set to false by a "p" line whose number does not parse, so the "n" lines after it are dropped
  // until the next valid "p" line.
  bool pid_valid = false;
  std::string command;

  std::string_view rest = text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // Strips a trailing CR so output with CRLF line ends parses the same way.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_whitespace(line);
    if (line.empty()) continue;

    const char tag = line.front();
    const std::string_view value = line.substr(1);
    if (tag == 'p') {
      auto parsed = parse_decimal<uint32_t>(value);
      pid_valid = parsed.has_value();
      pid = parsed.value_or(0);
      // A new process has no command until its own "c" line arrives.
      command.clear();
    } else if (tag == 'c') {
      command = value;
    } else if (tag == 'n' && pid_valid) {
      // The last colon separates the port, which also covers IPv6: "[::1]:5173" gives 5173 and
      // "*:3000" gives 3000; an address with no colon or a non-numeric port is skipped.
      size_t colon = value.rfind(':');
      if (colon == std::string_view::npos) continue;
      auto port = parse_decimal<uint16_t>(value.substr(colon + 1));
      if (!port) continue;
      const std::string lower = ascii_lower(command);
      // Exclusions are substring matches on the lower-cased command, so any command containing
      // "apple" in any case is dropped.
      if (std::any_of(std::begin(kExcluded), std::end(kExcluded),
                      [&](std::string_view e) { return contains(lower, e); })) {
        continue;
      }
      // Deliberately case-sensitive, as lsof reports the runtimes in lower case.
      if (*port >= kFirstHighPort && !contains(command, "node") && !contains(command, "python") &&
          !contains(command, "docker")) {
        continue;
      }
      // A port already taken by an earlier line is dropped, so a server on both IPv4 and IPv6
      // yields one listener, the first one reported.
      if (seen.insert(*port).second) listeners.push_back({*port, pid, command});
    }
  }
  return listeners;
}

// The stable sort keeps input order among equal ports. A pid missing from the snapshot falls back
// to lsof's command name for both name and command.
Json build_process_items(const std::vector<Listener>& listeners, const ProcessSnapshot& snapshot) {
  std::vector<Listener> sorted = listeners;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Listener& a, const Listener& b) { return a.port < b.port; });
  Json items = Json::array();
  for (const auto& l : sorted) {
    std::string command_line;
    std::string process_name = l.command;
    if (auto it = snapshot.find(l.pid); it != snapshot.end()) {
      // Arguments are joined with single spaces, and each one passes through utf8_lossy before it
      // goes into JSON text.
      for (size_t i = 0; i < it->second.argv.size(); ++i) {
        if (i > 0) command_line += ' ';
        command_line += utf8_lossy(it->second.argv[i]);
      }
      process_name = utf8_lossy(it->second.name);
    }
    const std::string display = process_name.empty() ? l.command : process_name;
    auto kind = classify(command_line, display);

    const std::string port = std::to_string(l.port);
    Json item = Json::object();
    // The id joins port and pid, e.g. "port-5173-4242", so the same port under a restarted server
    // gets a new id.
    item["id"] = "port-" + port + "-" + std::to_string(l.pid);
    item["port"] = l.port;
    item["pid"] = l.pid;
    item["name"] = kind.label;
    item["url"] = "http://localhost:" + port;
    item["status"] = "running";
    // Without a snapshot entry, the command field carries lsof's short command name.
    item["command"] = command_line.empty() ? l.command : command_line;
    if (kind.framework) item["framework"] = *kind.framework;
    items.push_back(std::move(item));
  }
  return items;
}

// The snapshot is taken before lsof runs, so a process that starts in between has no snapshot
// entry and shows only lsof's command name.
Json list_ports(const PortsOptions& options) {
  ProcessSnapshot snapshot = take_process_snapshot(options.proc_root);
  ProcessSpec params;
  // -iTCP with -sTCP:LISTEN keeps only listening TCP sockets; -P and -n keep ports and hosts
  // numeric for the port parse; -F pcn asks for exactly the pid, command and name fields that the
  // parser reads.
  params.argv = {options.lsof, "-iTCP", "-sTCP:LISTEN", "-P", "-n", "-F", "pcn"};
  auto out = run_process(params);
  // Missing lsof: nothing to report rather than an error on the page. Its exit status
  // says nothing useful (non-zero when nothing listens).
  if (!out) return Json::array();
  Json items = build_process_items(parse_lsof_listeners(out->out), snapshot);
  const uint32_t self = own_pid(options);
  for (auto& item : items) {
    // build_process_items gives every item a numeric pid. Other processes' items get no "own" key
    // at all, not false.
    const auto pid = item["pid"].get<uint32_t>();
    if (pid == self || started_by(pid, self, options.proc_root)) item["own"] = true;
  }
  return items;
}

std::optional<std::string> refuse_stopping_self(uint32_t pid, const PortsOptions& options) {
  // Only an exact match with own_pid is refused; processes the application started are not refused
  // here.
  if (pid != own_pid(options)) return std::nullopt;
  return "Refusing to stop process " + std::to_string(pid) +
         ": it is Tessaryn itself (its command bus listens there); quit the application instead";
}

bool stop_port_process(uint32_t pid, const PortsOptions& options) {
  // 0 and values beyond pid_t would address process groups, never one process.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  // The walk stops at the first match, because the callback returns false once present is true.
  bool present = false;
  for_each_pid(options.proc_root, [&](uint32_t candidate) {
    present = candidate == pid;
    return !present;
  });
  if (!present) return false;
  // SIGKILL cannot be caught, so the server gets no chance to clean up. Returns false when kill
  // fails, e.g. for another user's process or one that exited after the scan.
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

// Default options: lsof from PATH, /proc, and the current process as self.
std::vector<CommandRow> ports_commands() { return ports_commands(PortsOptions{}); }

std::vector<CommandRow> ports_commands(PortsOptions options) {
  // The three handlers share one immutable options object by reference count, so it lives as long
  // as any copy of the rows.
  auto opts = std::make_shared<const PortsOptions>(std::move(options));
  std::vector<CommandRow> rows;
  // lsof has no time limit and walks every process's descriptors: a blocking-work job.
  rows.push_back({"ports_list", CommandExec::Blocking,
                  [opts](const Args& args, const CallContext&) -> Result<Json> {
                    auto target = args.optional<std::string>("targetOs");
                    // A malformed targetOs fails the call before any work starts.
                    if (!target) return fail(target.error());
                    return list_ports(*opts);
                  }});
  rows.push_back({"ports_stop", CommandExec::Task,
                  [opts](const Args& args, const CallContext&) -> Result<Json> {
                    auto pid = args.required<uint32_t>("pid");
                    // The pid must be present and decode as uint32_t; the self-refusal runs before
                    // any process is touched.
                    if (!pid) return fail(pid.error());
                    auto target = args.optional<std::string>("targetOs");
                    if (!target) return fail(target.error());
                    // Killing the application from its own list is never what was meant.
                    if (auto refused = refuse_stopping_self(*pid, *opts)) return fail(*refused);
                    // The answer is a bare boolean: false for an id outside the pid_t range, one
                    // not in the proc tree, or a failed signal.
                    return Json(stop_port_process(*pid, *opts));
                  }});
  rows.push_back({"ports_open_external", CommandExec::Blocking,
                  [opts](const Args& args, const CallContext&) -> Result<Json> {
                    auto url = args.required<std::string>("url");
                    if (!url) return fail(url.error());
                    auto opened = open_with_default_app(*url, opts->opener);
                    // The opener's error text becomes the command's failure; success is answered
                    // with true.
                    if (!opened) return fail(opened.error());
                    return Json(true);
                  }});
  return rows;
}

}  // namespace tessaryn
