// D-Bus fixtures for tests of code that talks to the session bus (header-only; needs
// GIO): a private dbus-daemon that activates no services, and a peer on it that takes a
// well-known name and never answers a call.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

extern char** environ;

namespace tessaryn::testing {

class PrivateBus {
 public:
  // Starts a bus; null (with the reason in `why`) when dbus-daemon cannot run here.
  static std::unique_ptr<PrivateBus> start(std::string* why) {
    char tmpl[] = "/tmp/tessaryn-bus.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      *why = "cannot create a temporary directory";
      return nullptr;
    }
    std::unique_ptr<PrivateBus> bus(new PrivateBus(tmpl));
    const auto socket = bus->dir_ / "bus";
    const auto config = bus->dir_ / "bus.conf";
    {
      std::ofstream out(config);
      out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n  <type>session</type>\n"
             "  <listen>unix:path="
          << socket.string()
          << "</listen>\n  <auth>EXTERNAL</auth>\n"
             "  <policy context=\"default\">\n"
             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
             "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
             "  </policy>\n</busconfig>\n";
    }
    const std::string config_arg = "--config-file=" + config.string();
    const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&bus->pid_, "dbus-daemon", &actions, nullptr,
                          const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      bus->pid_ = -1;
      *why = "dbus-daemon cannot be started";
      return nullptr;
    }
    // The socket's file appears when the daemon binds it, a moment before it listens: a
    // client connecting in between is refused, so wait until a connection is accepted.
    bool listening = false;
    for (int i = 0; i < 200 && !(listening = accepts(socket)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!listening) {
      *why = "dbus-daemon did not open its socket";
      return nullptr;
    }
    bus->address_ = "unix:path=" + socket.string();
    return bus;
  }

  static bool accepts(const std::filesystem::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket.string();
    if (path.size() >= sizeof(addr.sun_path)) {
      ::close(fd);
      return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
  }

  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string& address() const { return address_; }

 private:
  explicit PrivateBus(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// Owns `name` on the bus and swallows every method call addressed to it, as a hung
// service would.
class SilentPeer {
 public:
  SilentPeer(const std::string& address, const char* name) {
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection_ == nullptr) return;
    filter_ = g_dbus_connection_add_filter(connection_, &SilentPeer::drop_calls, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 0u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) {
      guint32 code = 0;
      g_variant_get(reply, "(u)", &code);
      owned_ = code == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
      g_variant_unref(reply);
    }
  }
  ~SilentPeer() {
    if (connection_ == nullptr) return;
    g_dbus_connection_remove_filter(connection_, filter_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  bool owns_name() const { return owned_; }

 private:
  static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                  gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GDBusConnection* connection_ = nullptr;
  guint filter_ = 0;
  bool owned_ = false;
};

// True inside scripts/test-env, whose session bus runs an unlocked gnome-keyring of its
// own. Outside it the user's real keyring must not be touched.
inline bool test_keyring_present(std::string* why) {
  if (std::getenv("TESSARYN_TEST_KEYRING_HOME") == nullptr) {
    *why = "not inside scripts/test-env (no private keyring)";
    return false;
  }
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    *why = "no session bus";
    return false;
  }
  return true;
}

}  // namespace tessaryn::testing
