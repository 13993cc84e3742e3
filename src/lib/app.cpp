#include "lib/app.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/command.h"
#include "core/tasks.h"
#include "host/host.h"
#include "host/restart.h"
#include "host/single_instance.h"
#include "lib/config.h"
#include "lib/data_dir.h"
#include "lib/self_install.h"
#include "lib/subsystems.h"

namespace tessaryn {

namespace {

// Test builds let WebKitWebDriver drive the application when started with --automation;
// release builds ignore the argument like any other unknown one.
bool automation_requested(const LaunchFlags& flags) {
#ifdef TESSARYN_AUTOMATION
  return flags.automation;
#else
  (void)flags;
  return false;
#endif
}

// One instance per user. Test builds run many side by side, so there a test asks for it
// with TESSARYN_SINGLE_INSTANCE=1.
bool single_instance_wanted() {
#ifdef TESSARYN_AUTOMATION
  const char* v = std::getenv("TESSARYN_SINGLE_INSTANCE");
  return v && std::string_view(v) == "1";
#else
  return true;
#endif
}

}  // namespace

LaunchFlags parse_launch_flags(int argc, const char* const* argv) {
  LaunchFlags flags;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    flags.install = flags.install || arg == "--install" || arg == "--integrate";
    flags.appimage_extract = flags.appimage_extract || arg == "--appimage-extract";
    flags.automation = flags.automation || arg == "--automation";
    flags.mcp = flags.mcp || arg == "--mcp";
    flags.args.emplace_back(arg);
  }
  return flags;
}

[[noreturn]] void run_application(const LaunchFlags& flags) {
  // A second launch asks the running instance for a new window and ends here.
  std::unique_ptr<SingleInstance> instance;
  if (single_instance_wanted()) {
    SingleInstance::Role role = SingleInstance::Role::Alone;
    instance = SingleInstance::claim(SingleInstance::default_dir(), role);
    if (role == SingleInstance::Role::HandedOver) {
      std::fflush(nullptr);
      _exit(0);
    }
  }

  const AppConfig& config = app_config();
  TaskRuntime runtime;
  Dispatcher dispatcher(runtime);

  // State objects (their order is the registration order of the subsystems).
  AppStates states = make_app_states();

  // The host: permission policy, scheme, IPC, menu; builds the main window.
  auto host = Host::create(host_options(config, automation_requested(flags)), dispatcher);
  if (!host) {
    std::fprintf(stderr, "error while building tessaryn desktop application: %s\n",
                 host.error().c_str());
    std::fflush(stderr);
    std::abort();
  }
  Host& app = **host;

  add_subsystem_commands(dispatcher, states, app, runtime);
  app.set_menu_handler([&](const std::string& id) {
    if (id == "tessaryn_new_window") open_window_from_menu(states, app);
  });

  const std::string main_label = config.main_window.label;
  auto setup = [&] {
    const auto labels = app.window_labels();
    if (std::find(labels.begin(), labels.end(), main_label) != labels.end()) {
      app.set_decorations(main_label, false);
      app.hide_menu_bar(main_label);
    }
    (void)integrate(false);
    prepare_data_dir();
    start_background_services(states, app, runtime);
    if (instance) instance->listen([&] { open_window_from_menu(states, app); });
  };
  app.run(setup, [&](const RunEvent& event) {
    switch (event.kind) {
      case RunEventKind::WindowDestroyed:
        on_window_destroyed(states, event.label);
        break;
      case RunEventKind::Exit:
        on_exit(states);
        break;
    }
  });

  // The loop has ended and the exit clean-up has run. Workers may still hold tasks (bus
  // connections, agent runs) that end with the process, so skip static destruction.
  instance.reset();
  if (app.restart_requested()) start_after_exit(restart_command(flags.args));
  std::fflush(nullptr);
  _exit(app.exit_code());
}

}  // namespace tessaryn
