// Child processes started with an argument vector (never through a shell), with every
// descriptor of ours closed in the child (we open all of them O_CLOEXEC).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace tessaryn {

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no slash
  std::optional<std::filesystem::path> cwd;
  // none: inherit our environment; otherwise exactly these "NAME=value" entries.
  std::optional<std::vector<std::string>> env;
  bool capture_stdout = true;  // otherwise /dev/null
  bool capture_stderr = true;  // otherwise /dev/null
  // Kill the child (SIGKILL) when it runs longer than this.
  std::optional<std::chrono::milliseconds> timeout;
};

struct ProcessOutput {
  std::string out;
  std::string err;
  std::optional<int> exit_code;  // none when ended by a signal
  std::optional<int> signal;
  bool timed_out = false;
};

// Runs the program to completion, collecting its outputs (standard input is /dev/null).
// The error is the system's text when the program could not be started.
Result<ProcessOutput> run_process(const ProcessSpec& params);

// Starts the program with null standard streams and does not wait for it; the child is
// reaped in the background. The error is the system's text when it could not start.
Result<pid_t> spawn_detached(const std::vector<std::string>& argv);

// Environment of this process as "NAME=value" entries, with `overrides` applied
// (an override replaces the entry of the same name, or is appended).
std::vector<std::string> environment_with(const std::vector<std::string>& overrides);

// Finds an executable on PATH (or checks a path with a slash); none when not found.
std::optional<std::filesystem::path> find_program(const std::string& name);

}  // namespace tessaryn
