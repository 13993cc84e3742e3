// Process plug-in: exit with a code, or restart. An exit first asks every page, as
// quitting does (a refusal cancels it); a forced exit and a restart close every window
// without asking. The loop then ends, the exit clean-up runs, and the caller of Host::run
// reads exit_code() and restart_requested().
#include <cmath>

#include "host/plugins.h"

namespace tessaryn {

void process_end(const HostCall& call, const HostReply& reply) {
  Host::Impl& impl = call.impl;
  const std::string& cmd = call.command;
  const bool restart = cmd == "host_process_restart";
  Args a(cmd, &call.args);
  int code = 0;
  bool force = restart;
  if (!restart) {
    auto f = a.optional<bool>("force");
    if (!f) return reply(fail(f.error()));
    force = f->value_or(false);
    auto c = a.optional<double>("code");
    if (!c) return reply(fail(c.error()));
    if (*c) {
      if (!std::isfinite(**c) || std::trunc(**c) != **c) {
        return reply(fail("invalid args `code` for command `" + cmd + "`: expected an integer"));
      }
      code = static_cast<int>(std::fmod(**c, 256.0));
    }
  }
  if (!force) {
    reply(Json(nullptr));
    return request_quit(impl, code);
  }
  PluginState& state = plugin_state(impl);
  state.exit_code = code;
  state.restart = restart;
  reply(Json(nullptr));
  if (state.exit_timer) return;  // already on its way
  // A moment later, so the reply reaches the page before its window goes.
  state.exit_timer = g_timeout_add(
      200,
      +[](gpointer p) -> gboolean {
        auto& host = *static_cast<Host::Impl*>(p);
        plugin_state(host).exit_timer = 0;
        close_all_windows(host);
        return G_SOURCE_REMOVE;
      },
      &impl);
}

int Host::exit_code() const { return impl_->plugins ? impl_->plugins->exit_code : 0; }

bool Host::restart_requested() const { return impl_->plugins && impl_->plugins->restart; }

}  // namespace tessaryn
