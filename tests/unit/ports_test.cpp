// The ports manager: the lsof field parser and the classifier over fixtures, then real
// listeners started here, found through the real lsof and /proc, and stopped.
#include "ports/ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/command.h"
#include "core/fs_util.h"
#include "core/process.h"
#include "core/tasks.h"

namespace tessaryn {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Renders listeners as port/pid/command for failure messages.
std::string describe(const std::vector<Listener>& ls) {
  std::string out;
  for (const auto& l : ls) {
    out += std::to_string(l.port) + "/" + std::to_string(l.pid) + "/" + l.command + " ";
  }
  return out;
}

TEST(PortsParser, FieldOutputTable) {
  struct Case {
    const char* what;
    std::string lsof;
    std::vector<Listener> want;
  };
  // In lsof field output, p sets the pid, c the command and n a name. Each n that ends in a valid
  // port yields one listener per port. For example, "p100 cnode n*:5173 n[::1]:5173" collapses to
  // {5173, 100, node}. Ports above 49151 are kept only for node, python* and docker names, matched
  // case-sensitively. That is why ruby at 49152 and Node at 49153 are dropped while ruby at 49151
  // stays.
  const Case cases[] = {
      {"IPv4 and IPv6 sockets of one server are one listener",
       "p100\ncnode\nn*:5173\nn[::1]:5173\n",
       {{5173, 100, "node"}}},
      {"the first process reported on a port wins",
       "p100\ncnode\nn*:3000\np200\ncpython3\nn127.0.0.1:3000\nn*:8000\n",
       {{3000, 100, "node"}, {8000, 200, "python3"}}},
      {"excluded programs, whatever their case, on any port",
       "p1\ncControlCenter\nn*:7000\np2\ncCode Helper (Plugin)\nn*:3001\np3\ncCUPSD\nn[::1]:631\n"
       "p4\ncGoogle Drive\nn*:8001\np5\ncnginx\nn*:8080\n",
       {{8080, 5, "nginx"}}},
      {"high ports only for node, python and docker, case-sensitive",
       "p10\ncruby\nn*:50000\np11\ncruby\nn*:8000\np12\ncPYTHON\nn*:50001\np13\ncpython3\nn*:"
       "50002\n"
       "p14\nccom.docker.backend\nn*:55000\np15\ncnode\nn*:65535\np16\ncruby\nn*:49151\n"
       "p17\ncruby\nn*:49152\np18\ncNode\nn*:49153\n",
       {{8000, 11, "ruby"},
        {50002, 13, "python3"},
        {55000, 14, "com.docker.backend"},
        {65535, 15, "node"},
        {49151, 16, "ruby"}}},
      {"malformed lines are skipped; a bad pid suspends names until the next good one",
       "n*:1000\npabc\ncnode\nn*:3000\np-5\nn*:3001\np4294967296\nn*:3002\np7\ncsrv\nnlocalhost\n"
       "n*:http\nn*:70000\nn*:\nn*:81\n",
       {{81, 7, "srv"}}},
      {"CR, white space, blank lines and unknown tags",
       "  p8\r\n\r\n\tf12\r\ncweb \r\nPppid\r\nn*:4000 \r\n\n",
       {{4000, 8, "web"}}},
      {"a new pid clears the command name", "p1\ncnode\np2\nn*:3000\n", {{3000, 2, ""}}},
      {"invalid UTF-8 in a name is replaced",
       "p9\ncab\xFF\nn*:9000\n",
       {{9000, 9, "ab\xEF\xBF\xBD"}}},
      {"nothing listening", "", {}},
  };
  for (const auto& c : cases) {
    // Each case's text is parsed on its own, with no state carried between cases.
    auto got = parse_lsof_listeners(c.lsof);
    EXPECT_EQ(got, c.want) << c.what << "\n got: " << describe(got);
  }
}

TEST(PortsClassifier, TableInOrder) {
  struct Case {
    std::string lsof_name;
    std::optional<ProcessInfo> process;  // none: missing from the snapshot
    const char* label;
    std::optional<std::string> framework;
    std::string command;
  };
  // Wraps a name and argv as a snapshot entry.
  auto proc = [](std::string name, std::vector<std::string> argv) {
    return std::optional<ProcessInfo>(ProcessInfo{std::move(name), std::move(argv)});
  };
  // The label, framework and command are checked per case. Examples: the lsof name "com.docke"
  // with snapshot name com.docker.backend gives Docker Service. A snapshot name "" falls back to
  // the lsof name "srv". With no snapshot, "vite" gets no framework, since it only matches through
  // argv. The command is argv joined by spaces, or the lsof name when the snapshot lacks the
  // process.
  const Case cases[] = {
      {"node", proc("node", {"node", "/opt/Tessaryn/AGENT.js"}), "Tessaryn Agent Runtime",
       "Tessaryn", "node /opt/Tessaryn/AGENT.js"},
      {"tzagent", proc("tzagent", {"/home/u/.local/bin/tzagent", "serve"}),
       "Tessaryn Agent Runtime", "Tessaryn", "/home/u/.local/bin/tzagent serve"},
      {"node", proc("node", {"node", "node_modules/.bin/vite", "--port", "5173"}),
       "Vite Dev Server", "Vite", "node node_modules/.bin/vite --port 5173"},
      {"node", proc("node", {"node", "node_modules/.bin/next", "dev"}), "Next.js App", "Next.js",
       "node node_modules/.bin/next dev"},
      {"python3", proc("python3", {"python3", "-m", "uvicorn", "main:app"}), "FastAPI Backend",
       "FastAPI", "python3 -m uvicorn main:app"},
      {"python3", proc("python3", {"python3", "serve_fastapi.py"}), "FastAPI Backend", "FastAPI",
       "python3 serve_fastapi.py"},
      {"python3", proc("python3", {"streamlit", "run", "app.py"}), "Streamlit App", "Streamlit",
       "streamlit run app.py"},
      {"python3", proc("python3", {"flask", "run"}), "Flask App", "Flask", "flask run"},
      {"python3", proc("python3", {"python3", "manage.py", "runserver", "--settings=Django"}),
       "Django App", "Django", "python3 manage.py runserver --settings=Django"},
      {"com.docke", proc("com.docker.backend", {"/usr/bin/backend"}), "Docker Service", "Docker",
       "/usr/bin/backend"},
      {"proxy", proc("proxy", {"/usr/bin/docker-proxy", "-host-port", "8080"}), "Docker Service",
       "Docker", "/usr/bin/docker-proxy -host-port 8080"},
      {"mongod", proc("mongod", {"/usr/bin/mongod"}), "MongoDB", "Database", "/usr/bin/mongod"},
      {"redis-ser", proc("redis-server", {"redis-server *:6379"}), "Redis", "Cache",
       "redis-server *:6379"},
      {"postgres", proc("postgres", {"/usr/lib/postgresql/15/bin/postgres"}), "PostgreSQL",
       "Database", "/usr/lib/postgresql/15/bin/postgres"},
      {"node", proc("node", {"node", "server.js"}), "Node.js App", "Node.js", "node server.js"},
      {"python3", proc("python3", {"/usr/bin/python3", "-m", "http.server", "8000"}),
       "Python Server", "Python", "/usr/bin/python3 -m http.server 8000"},
      {"ruby", proc("Ruby", {"ruby", "app.rb"}), "Ruby", std::nullopt, "ruby app.rb"},
      {"srv", proc("", {"./srv"}), "srv", std::nullopt, "./srv"},
      {"", proc("", {}), "Local Web App", std::nullopt, ""},
      // Missing from the snapshot: only the name rows can match, the command falls back.
      {"node", std::nullopt, "Node.js App", "Node.js", "node"},
      {"Python", std::nullopt, "Python Server", "Python", "Python"},
      {"dockerd", std::nullopt, "Docker Service", "Docker", "dockerd"},
      {"vite", std::nullopt, "vite", std::nullopt, "vite"},
      {"", std::nullopt, "Local Web App", std::nullopt, ""},
  };
  // Each case takes the next port, so the ids and URLs also prove that the port flows through. The
  // first case is port-1000-42.
  uint16_t port = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " / " + c.lsof_name);
    ProcessSnapshot snapshot;
    // Cases with no process leave the snapshot empty, so pid 42 is missing from it.
    if (c.process) snapshot[42] = *c.process;
    Json items = build_process_items({{port, 42, c.lsof_name}}, snapshot);
    ASSERT_EQ(items.size(), 1u);
    const Json& item = items[0];
    EXPECT_EQ(item["name"], c.label);
    EXPECT_EQ(item["command"], c.command);
    if (c.framework) {
      EXPECT_EQ(item["framework"], *c.framework);
    } else {
      // An unmatched framework is left out rather than set to null.
      EXPECT_FALSE(item.contains("framework"));
    }
    EXPECT_EQ(item["id"], "port-" + std::to_string(port) + "-42");
    EXPECT_EQ(item["port"], port);
    EXPECT_EQ(item["pid"], 42);
    EXPECT_EQ(item["url"], "http://localhost:" + std::to_string(port));
    EXPECT_EQ(item["status"], "running");
    ++port;
  }
}

TEST(PortsClassifier, SortsByPortAndRepairsArguments) {
  // The argument is an "a" followed by a lone UTF-8 lead byte with nothing after it.
  ProcessSnapshot snapshot{{7, ProcessInfo{"node", {"node", std::string("a\xC3", 2)}}}};
  // Pids 1 and 3 are missing from the snapshot. Their items still appear, sorted with the rest by
  // port.
  Json items = build_process_items({{8080, 1, "a"}, {3000, 7, "node"}, {5173, 3, "b"}}, snapshot);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["port"], 3000);
  EXPECT_EQ(items[1]["port"], 5173);
  EXPECT_EQ(items[2]["port"], 8080);
  // The lone lead byte becomes U+FFFD in the joined command.
  EXPECT_EQ(items[0]["command"], "node a\xEF\xBF\xBD");
}

TEST(PortsSnapshot, ReadsNamesAndArgumentsOfLiveProcesses) {
  // With no argument, the snapshot is taken from the live /proc.
  auto snapshot = take_process_snapshot();
  auto self = snapshot.find(static_cast<uint32_t>(::getpid()));
  ASSERT_NE(self, snapshot.end());
  // The name is the test binary's own comm.
  EXPECT_EQ(self->second.name, "ports_test");
  ASSERT_FALSE(self->second.argv.empty());
  EXPECT_TRUE(self->second.argv[0].ends_with("ports_test")) << self->second.argv[0];

  // An unreadable root yields an empty snapshot rather than an error.
  EXPECT_TRUE(take_process_snapshot("/nonexistent-proc").empty());
}

TEST(PortsSnapshot, ParsesProcFilesOfAProcessTable) {
  std::string tmpl = (fs::temp_directory_path() / "tessaryn-proc-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  auto put = [&](const std::string& rel, const std::string& bytes) {
    fs::create_directories((root / rel).parent_path());
    // Binary mode and the s-suffixed literals keep the embedded NUL bytes in the written files.
    std::ofstream(root / rel, std::ios::binary) << bytes;
  };
  put("10/comm", "node\n");
  // Trailing empty arguments are dropped, so this cmdline gives three arguments.
  put("10/cmdline", "node\0server.js\0--port\0\0"s);
  put("11/comm", "next-server (v1\n");                  // cut at 15 bytes by the kernel
  put("11/cmdline", "next-server (v14.2.0)\0\0\0\0"s);  // a rewritten title
  put("12/comm", "kworker/0:1\n");                      // kernel thread: no arguments
  put("12/cmdline", "");
  // With no comm file, pid 13 is left out.
  put("13/cmdline", "gone\0"s);  // vanished before its name was read
  // The non-numeric directories self and bus are not processes, so only pids 10, 11 and 12 remain.
  put("self/comm", "x\n");
  put("bus/comm", "x\n");

  auto snapshot = take_process_snapshot(root);
  fs::remove_all(root);
  ASSERT_EQ(snapshot.size(), 3u);
  EXPECT_EQ(snapshot[10].name, "node");
  EXPECT_EQ(snapshot[10].argv, (std::vector<std::string>{"node", "server.js", "--port"}));
  EXPECT_EQ(snapshot[11].name, "next-server (v14.2.0)");
  EXPECT_EQ(snapshot[11].argv, (std::vector<std::string>{"next-server (v14.2.0)"}));
  EXPECT_EQ(snapshot[12].name, "kworker/0:1");
  EXPECT_TRUE(snapshot[12].argv.empty());
}

TEST(PortsList, MissingLsofGivesAnEmptyList) {
  PortsOptions opts;
  opts.lsof = "/nonexistent/lsof";
  // An lsof that cannot run gives an empty array, not an error.
  EXPECT_EQ(list_ports(opts), Json::array());
}

// Binds loopback on port 0, reads back the port the kernel assigned, then closes the socket so a
// server can take that port.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool wait_for_listener(uint16_t port) {
  // Retries up to 300 times, 50 ms apart, so it waits about 15 seconds before giving up.
  for (int i = 0; i < 300; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool process_gone(pid_t pid) {
  // Polls /proc/<pid> up to 200 times, 25 ms apart, for about 5 seconds.
  for (int i = 0; i < 200; ++i) {
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// A server started for the test, killed at the end if the test did not stop it.
struct Server {
  // -1 means there is nothing to kill. Tests set it back to -1 once they have stopped the process
  // themselves.
  pid_t pid = -1;
  uint16_t port = 0;
  ~Server() {
    // SIGKILL at scope exit stops any server a failed test left running.
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

Server start_server(std::vector<std::string> argv, uint16_t port) {
  Server s;
  s.port = port;
  // If the spawn fails, the failure is recorded and pid stays -1, so the destructor sends no
  // signal.
  auto pid = spawn_detached(argv);
  EXPECT_TRUE(pid.has_value()) << pid.error();
  if (pid) s.pid = *pid;
  return s;
}

// The answer of a call that must succeed; a failure is reported with its text.
Json answer(const Result<Json>& r) {
  if (!r) {
    // A failed call adds a test failure and answers null, so the comparison that follows also
    // fails.
    ADD_FAILURE() << "command failed: " << r.error();
    return nullptr;
  }
  return *r;
}

// The pointer refers into items and is valid only while items lives.
const Json* item_for_port(const Json& items, uint16_t port) {
  for (const auto& item : items) {
    if (item["port"] == port) return &item;
  }
  return nullptr;
}

TEST(PortsLive, FindsClassifiesAndStopsRealServers) {
  // Skips rather than fails on machines that lack these tools.
  if (!find_program("lsof") || !find_program("python3") || !find_program("node")) {
    GTEST_SKIP() << "lsof, python3 and node are needed";
  }
  const uint16_t py_port = free_port();
  Server py = start_server(
      {"python3", "-m", "http.server", std::to_string(py_port), "--bind", "127.0.0.1"}, py_port);
  const uint16_t node_port = free_port();
  Server node = start_server({"node", "-e",
                              "require('http').createServer((q, s) => s.end('ok')).listen(" +
                                  std::to_string(node_port) + ", '127.0.0.1')"},
                             node_port);
  // Listing only after both servers accept connections ensures lsof can see them.
  ASSERT_TRUE(wait_for_listener(py_port));
  ASSERT_TRUE(wait_for_listener(node_port));

  TaskRuntime runtime(1);
  Dispatcher dispatcher(runtime);
  dispatcher.add(ports_commands());
  auto listed = dispatcher.call("ports_list", Json{{"targetOs", "linux"}});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_TRUE(listed->is_array());
  // Ports must strictly increase, so no port appears twice.
  for (size_t i = 1; i < listed->size(); ++i) {
    EXPECT_LT((*listed)[i - 1]["port"].get<int>(), (*listed)[i]["port"].get<int>());
  }

  const Json* py_item = item_for_port(*listed, py_port);
  ASSERT_NE(py_item, nullptr) << listed->dump(1);
  // The listed pid is the spawned process itself.
  EXPECT_EQ((*py_item)["pid"], py.pid);
  EXPECT_EQ((*py_item)["name"], "Python Server");
  EXPECT_EQ((*py_item)["framework"], "Python");
  EXPECT_NE(
      (*py_item)["command"].get<std::string>().find("-m http.server " + std::to_string(py_port)),
      std::string::npos);

  const Json* node_item = item_for_port(*listed, node_port);
  ASSERT_NE(node_item, nullptr) << listed->dump(1);
  EXPECT_EQ((*node_item)["pid"], node.pid);
  EXPECT_EQ((*node_item)["name"], "Node.js App");
  EXPECT_EQ((*node_item)["framework"], "Node.js");
  EXPECT_EQ((*node_item)["id"],
            "port-" + std::to_string(node_port) + "-" + std::to_string(node.pid));

  // Stop the Python server: the signal is delivered and the port is free again.
  EXPECT_EQ(answer(dispatcher.call("ports_stop", Json{{"pid", py.pid}, {"targetOs", "linux"}})),
            true);
  ASSERT_TRUE(process_gone(py.pid));
  const pid_t vanished = py.pid;
  // Clearing the pid keeps the destructor from signalling a pid that may already be reused.
  py.pid = -1;
  // Stopping a process that is gone answers false, not an error. targetOs is omitted here and the
  // call is still accepted.
  EXPECT_EQ(answer(dispatcher.call("ports_stop", Json{{"pid", vanished}})), false);
  auto after = dispatcher.call("ports_list");
  ASSERT_TRUE(after.has_value());
  // The stopped server's port is no longer listed, while the node server's port still is.
  EXPECT_EQ(item_for_port(*after, py_port), nullptr);
  EXPECT_NE(item_for_port(*after, node_port), nullptr);
}

// The application's own processes are marked: the process itself (here a server standing
// in for it through self_pid) and a server whose environment names the application as
// its starter (the agent runtime, started through the installer runner). Stopping the
// application's own process is refused and leaves it running; stopping ours is too.
TEST(PortsOwn, MarksOwnProcessesAndRefusesToStopTheApplication) {
  if (!find_program("lsof") || !find_program("python3")) GTEST_SKIP() << "lsof and python3";
  const std::string self = std::to_string(::getpid());
  // With an "env VAR=value" prefix, env runs python3 with that variable set in its environment.
  auto python_server = [](uint16_t port, std::vector<std::string> prefix) {
    prefix.insert(prefix.end(),
                  {"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1"});
    return start_server(prefix, port);
  };
  Server app_like = python_server(free_port(), {});
  const std::string app = std::to_string(app_like.pid);
  const std::string marker = std::string(kStartedByVariable) + "=";
  Server runtime_like = python_server(free_port(), {"env", marker + app});
  // The value is the app pid followed by an extra 0, which is a different number. The process must
  // not count as own, so the match is on the exact pid.
  Server other_starter = python_server(free_port(), {"env", marker + app + "0"});
  for (const Server* s : {&runtime_like, &other_starter, &app_like}) {
    ASSERT_TRUE(wait_for_listener(s->port));
  }

  PortsOptions opts;
  // app_like's pid stands in for the application's pid.
  opts.self_pid = static_cast<uint32_t>(app_like.pid);
  TaskRuntime runtime(1);
  Dispatcher dispatcher(runtime);
  dispatcher.add(ports_commands(opts));
  const Json listed = answer(dispatcher.call("ports_list"));
  const std::vector<std::pair<const Server*, bool>> cases = {
      {&runtime_like, true}, {&other_starter, false}, {&app_like, true}};
  for (const auto& [server, own] : cases) {
    const Json* item = item_for_port(listed, server->port);
    ASSERT_NE(item, nullptr) << listed.dump(1);
    // An absent own key reads as false.
    EXPECT_EQ(item->value("own", false), own) << item->dump();
    if (!own) {
      EXPECT_FALSE(item->contains("own"));  // left out, as `framework` is
    }
  }

  auto refused = dispatcher.call("ports_stop", Json{{"pid", app_like.pid}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Refusing to stop process " + std::to_string(app_like.pid) +
                                 ": it is Tessaryn itself (its command bus listens there); "
                                 "quit the application instead");
  // The refused process keeps listening.
  EXPECT_TRUE(wait_for_listener(app_like.port));
  // The runtime it started may still be stopped (restarting it is a normal repair).
  EXPECT_EQ(answer(dispatcher.call("ports_stop", Json{{"pid", runtime_like.pid}})), true);
  EXPECT_TRUE(process_gone(runtime_like.pid));
  runtime_like.pid = -1;

  // With the default options the application is this very process.
  Dispatcher real(runtime);
  real.add(ports_commands());
  auto self_stop = real.call("ports_stop", Json{{"pid", ::getpid()}});
  ASSERT_FALSE(self_stop.has_value());
  EXPECT_TRUE(self_stop.error().starts_with("Refusing to stop process " + self + ": "));
}

TEST(PortsStop, NeverSignalsGroupsOrUnknownIds) {
  TaskRuntime runtime(1);
  Dispatcher dispatcher(runtime);
  dispatcher.add(ports_commands());
  // 0 would be our own process group; values beyond pid_t would be negative (groups).
  for (uint64_t pid : {uint64_t{0}, uint64_t{4294967295u}, uint64_t{2147483648u}}) {
    EXPECT_EQ(answer(dispatcher.call("ports_stop", Json{{"pid", pid}})), false) << pid;
  }
  EXPECT_EQ(dispatcher.call("ports_stop", Json::object()).error(),
            "command ports_stop missing required key pid");
  // 4294967296 does not fit in 32 bits, so the argument itself is rejected.
  auto bad = dispatcher.call("ports_stop", Json{{"pid", 4294967296u}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("invalid args `pid` for command `ports_stop`: "))
      << bad.error();

  // A process id missing from the snapshot (a fake proc folder) is not signalled.
  PortsOptions opts;
  opts.proc_root = "/nonexistent-proc";
  // With a fake proc root, the test's own pid is missing from the snapshot. The stop answers false
  // and sends no signal.
  EXPECT_FALSE(stop_port_process(static_cast<uint32_t>(::getpid()), opts));
}

// A stand-in launcher that records its argument; the checks and the launcher's verdicts
// are the core opener's (core_opener_test).
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tessaryn-ports-XXXXXX").string();
    // mkdtemp fills in the XXXXXX and creates the directory.
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string launcher() {
    fs::path script = dir_ / "launcher";
    // The script writes its first argument, without a newline, to seen, so the test can read back
    // exactly what was launched.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (dir_ / "seen").string()
                          << "'\n";
    // owner_all makes the script executable.
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }
  fs::path dir_;
};

TEST_F(LauncherTest, CommandAnswersTrueOrTheErrorText) {
  PortsOptions opts;
  opts.opener.launcher = launcher();
  TaskRuntime runtime(1);
  Dispatcher dispatcher(runtime);
  dispatcher.add(ports_commands(opts));
  EXPECT_EQ(answer(dispatcher.call("ports_open_external", Json{{"url", "http://localhost:3000"}})),
            true);
  // The URL reaches the launcher unchanged, as its only argument.
  EXPECT_EQ(read_file(dir_ / "seen").value(), "http://localhost:3000");
  EXPECT_EQ(dispatcher.call("ports_open_external", Json::object()).error(),
            "command ports_open_external missing required key url");
  // A file URL is refused before the launcher runs, and the error names the URL.
  auto refused = dispatcher.call("ports_open_external", Json{{"url", "file:///etc/passwd"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Refusing to open file:///etc/passwd: "))
      << refused.error();

  std::vector<std::string> names;
  // The commands must be registered in exactly this order.
  for (const auto& row : ports_commands()) names.push_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ports_list", "ports_stop", "ports_open_external"}));
}

}  // namespace
}  // namespace tessaryn
