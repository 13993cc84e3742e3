// Child processes started with an argument vector (never through a shell). Every child
// gets only its three standard streams: whatever else we have open (including
// descriptors a library opened without close-on-exec) is closed in it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/result.h"

namespace tessaryn {

// How to start one child: the single set-up behind every posix_spawn of ours.
struct SpawnSpec {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no slash
  std::optional<std::filesystem::path> cwd;
  // none: inherit our environment; otherwise exactly these "NAME=value" entries.
  std::optional<std::vector<std::string>> env;
  // Descriptors that become the child's standard streams; -1: /dev/null.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Start the child as the leader of a process group of its own, so that it and
  // everything it starts can be signalled together.
  bool own_process_group = false;
};

// Starts the child with default signal dispositions and an empty signal mask and does
// not wait for it (the caller reaps it). The error is the system's text.
Result<pid_t> spawn_process(const SpawnSpec& plan);

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no slash
  std::optional<std::filesystem::path> cwd;
  // none: inherit our environment; otherwise exactly these "NAME=value" entries.
  std::optional<std::vector<std::string>> env;
  bool capture_stdout = true;  // otherwise /dev/null
  bool capture_stderr = true;  // otherwise /dev/null
  // Kill the child's process group (SIGKILL) when the child runs longer than this.
  std::optional<std::chrono::milliseconds> timeout;
  // A stop request kills the child's process group (SIGKILL) and ends the run at once,
  // as a time-out does.
  std::stop_token stop;
  // Most bytes kept of each captured stream: past it the start and the end are kept
  // with kOutputTruncatedMarker (and the number of bytes left out) between them.
  std::optional<size_t> output_limit;
};

// Put between the kept start and end of an output that was over its limit, as
// "\n[... 12345 bytes of output omitted ...]\n".
inline constexpr const char* kOutputTruncatedMarker = "bytes of output omitted";

struct ProcessOutput {
  std::string out;
  std::string err;
  std::optional<int> exit_code;  // none when ended by a signal
  std::optional<int> signal;
  bool timed_out = false;
  bool stopped = false;    // ended by a request on ProcessSpec::stop
  bool truncated = false;  // either stream went over output_limit
};

// Runs the program to completion, collecting its outputs (standard input is /dev/null).
// The child leads a process group of its own; a time-out kills the whole group. The run
// ends when the child ends: what its descendants still write to the inherited pipes is
// read only for a short moment after that, so a background program that keeps them
// open does not hold the caller. The error is the system's text when it could not start.
Result<ProcessOutput> run_process(const ProcessSpec& params);

// Starts the program with null standard streams and does not wait for it; the child is
// reaped in the background. The error is the system's text when it could not start.
Result<pid_t> spawn_detached(const std::vector<std::string>& argv);

// Set to our process id in the environment of the programs the installer runner starts,
// so that a server among them (the agent runtime) can later be told apart as ours.
inline constexpr const char* kStartedByVariable = "TESSARYN_DESKTOP_PID";

// Hands a child that nobody waits for to the process's one reaper, which collects it
// when it ends so it does not linger as a zombie. The reaper is a single thread, started
// on first use, that sleeps until one of its children ends.
void reap_in_background(pid_t pid);

// The strings' C forms followed by a null pointer, as exec and posix_spawn take them; the
// strings must outlive the array.
std::vector<char*> c_string_array(const std::vector<std::string>& strings);

// Environment of this process as "NAME=value" entries, with `overrides` applied
// (an override replaces the entry of the same name, or is appended).
std::vector<std::string> environment_with(const std::vector<std::string>& overrides);

// Finds an executable (not a folder) named `name` in the folders of `search_path` (a
// PATH value: colon-separated, an empty entry meaning the current folder), or checks a
// name with a slash as it stands; none when not found.
std::optional<std::filesystem::path> find_in_path(const std::string& name,
                                                  const std::string& search_path);

// find_in_path with our own PATH (or the usual system folders when it is not set).
std::optional<std::filesystem::path> find_program(const std::string& name);

}  // namespace tessaryn
