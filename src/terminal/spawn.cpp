// terminal_create_session: a login shell on a new PTY, its output pipeline and its
// registry entry.
#include <fcntl.h>

#include <cerrno>
#include <string>

#include "core/fs_util.h"
#include "core/io_error.h"
#include "terminal/session.h"
#include "terminal/shell_setup.h"

namespace tessaryn::terminal_detail {

Result<Json> create_session(TerminalState& state, const Args& args, const CallContext& ctx) {
  auto cwd = args.optional<std::string>("cwd");
  if (!cwd) return fail(cwd.error());
  // Accepted for the interface's sake; the shell is the user's, whatever it asks for.
  if (auto shell_type = args.optional<std::string>("shellType"); !shell_type) {
    return fail(shell_type.error());
  }

  // Everything the shell needs is worked out before anything is opened or started.
  const EnvList app_env =
      state.options.environment ? *state.options.environment : process_environment();
  const AccountInfo account = current_account();
  const std::string shell = choose_shell(env_lookup(app_env, "SHELL"), [](const std::string& path) {
    return path_exists(path, Symlinks::NoFollow);
  });
  EnvList env = shell_environment(app_env, account.login_shell);
  const std::string requested = requested_directory(*cwd, app_env);

  auto pty = open_pty(24, 80);
  if (!pty) return fail("Failed to open PTY: " + pty.error());

  auto program = resolve_program(shell, env);
  if (!program) return fail("Failed to spawn shell: " + os_error_text(ENOENT));
  auto directory = start_directory(requested, env, account.home);
  if (!directory) return fail("Failed to spawn shell: no home directory to start in");
  LaunchPlan plan{*program, {shell, "-l"}, std::move(env), *directory};
  auto pid = spawn_on_pty(plan, pty->terminal.get());
  if (!pid) return fail("Failed to spawn shell: " + pid.error());
  // From here on a failure still ends (and reaps) the shell: the child handle does it.
  auto child = std::make_unique<ShellChild>(*pid);

  const uint64_t n = state.next_id.fetch_add(1);
  const std::string id = "session-" + std::to_string(n);

  UniqueFd reader(::fcntl(pty->master.get(), F_DUPFD_CLOEXEC, 0));
  if (!reader) return fail("Failed to clone PTY reader: " + last_os_error());

  auto session = std::make_shared<Session>(
      ctx.window_label, std::move(child), std::move(pty->master), "shell-" + std::to_string(n + 1));
  session->output = std::make_shared<ChunkQueue>();
  {
    std::unique_lock lock(state.registry->mutex);
    state.registry->sessions.emplace(id, session);
  }
  try {
    start_pipeline(state.registry, id, ctx.window_label, std::move(reader), session->output);
  } catch (const std::exception& e) {
    {
      std::unique_lock lock(state.registry->mutex);
      state.registry->sessions.erase(id);
    }
    discard(*session);
    return fail("Failed to start the terminal output: " + std::string(e.what()));
  }
  // Our handle on the terminal side goes, so reading ends once the shell's side closes.
  pty->terminal.reset();
  return Json(id);
}

}  // namespace tessaryn::terminal_detail
