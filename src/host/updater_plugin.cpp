// Updater plug-in: host_updater_check and host_updater_download_and_install run as
// blocking work on the task runtime (network and disk), answer on the main thread and
// report download progress as "host:updater-progress" {received, total}. The work holds
// the updater and a weak token of the host, never the host itself: whatever reaches the
// host is handed to the main thread, where the host is alive exactly while the token is.
#include "core/tasks.h"
#include "host/plugins.h"
#include "updater/updater.h"

namespace tessaryn {

void updater_command(const HostCall& call, const HostReply& reply) {
  Host::Impl& impl = call.impl;
  const std::string& cmd = call.command;
  PluginState& state = plugin_state(impl);
  if (!state.updater) {
    state.updater = std::make_shared<Updater>(
        updater_settings(impl.options.update_endpoint, impl.options.update_public_key,
                         impl.options.version, impl.options.automation_build));
  }
  std::shared_ptr<Updater> updater = state.updater;
  const bool install = cmd == "host_updater_download_and_install";
  std::weak_ptr<void> host_alive = impl.alive;
  Host::Impl* host = &impl;  // used on the main thread only, while host_alive holds
  impl.dispatcher.runtime().spawn_blocking([updater, install, host_alive, host, reply] {
    Result<Json> outcome;
    if (!install) {
      outcome = updater->check();
    } else if (auto target = update_target_of_this_process(); !target) {
      outcome = fail(target.error());
    } else {
      auto done = updater->download_and_install(*target, [host_alive, host](
                                                             uint64_t received,
                                                             std::optional<uint64_t> total) {
        Json payload = {{"received", received}, {"total", total ? Json(*total) : Json(nullptr)}};
        invoke_on_main([host_alive, host, payload = std::move(payload)]() mutable {
          if (host_alive.expired()) return;
          host->push_event(std::nullopt, "host:updater-progress", std::move(payload), {});
        });
      });
      outcome = done ? Result<Json>(Json(nullptr)) : Result<Json>(fail(done.error()));
    }
    invoke_on_main([reply, outcome = std::move(outcome)] { reply(outcome); });
  });
}

}  // namespace tessaryn
