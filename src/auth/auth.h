// Credentials kept for the interface: the sign-in tokens, the local agent gateway's key
// and its port. Tokens and key live twice, in the desktop secret store (freedesktop
// Secret Service) and in a file of the application data directory; reads prefer the
// secret store and fall back to the file, writes go to both, and no storage failure is
// ever reported to the interface.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.h"
#include "core/command.h"
#include "core/env.h"

namespace tessaryn {

// One secret per account under the service "com.tessaryn.app". Implementations must
// be usable from several threads at once and must return within a bounded time.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored secret; none when there is no such item or the store cannot be reached.
  virtual std::optional<std::string> read(const std::string& account) = 0;
  // Replaces (or creates) the item; false when the store refused or did not answer.
  virtual bool write(const std::string& account, const std::string& secret) = 0;
  // Deletes the item; false when the store refused, did not answer or held none.
  virtual bool remove(const std::string& account) = 0;
};

// The store talks to the Secret Service on the session bus (libsecret offers no other).
struct LibsecretOptions {
  // Value of the "service" attribute; tests use names of their own to stay isolated.
  std::string service = kAppIdentifier;
  // Upper bound for one store operation (connecting, opening a session, the call
  // itself). A call that takes longer is cancelled and counts as failed.
  std::chrono::milliseconds timeout{4000};
};

// The Secret Service through libsecret.
std::unique_ptr<SecretStore> make_libsecret_store(LibsecretOptions options = {});

struct AuthOptions {
  // Application data directory; none: the file copies are skipped.
  std::optional<std::filesystem::path> data_dir;
  // Home directory holding ".tessaryn/agent_gateway.json"; none: that file is skipped.
  std::optional<std::filesystem::path> home_dir;
  // Secret store; null: only the files are used.
  std::shared_ptr<SecretStore> secrets;
};

// The real defaults: app_data_dir(), $HOME and the libsecret store on the session bus.
AuthOptions default_auth_options();

// The eight credential commands, in table order: auth_get_tokens, auth_set_tokens,
// auth_clear_tokens, gateway_get_key, gateway_set_key, gateway_clear_key,
// gateway_get_port, gateway_set_port.
std::vector<CommandRow> auth_commands(AppHandle& app);
std::vector<CommandRow> auth_commands(AppHandle& app, AuthOptions options);

}  // namespace tessaryn
