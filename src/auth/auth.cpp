/*
 * Keeps the sign-in token pair, the local gateway's key and its port behind eight task commands.
 * One Credentials object, shared by every handler, reads tokens and key from the secret store
 * first and from a data-directory file second, and writes or removes both copies. Results of
 * storage calls are dropped, so a setter returns true once its arguments are valid. Tokens travel
 * as a two-key JSON record that parse_tokens reads back. The port comes from the running gateway's
 * own file, then the saved port file, then a fixed default, and changing the key emits an event to
 * the interface.
 */
#include "auth/auth.h"

#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/env.h"
#include "core/fs_util.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace tessaryn {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTokensAccount = "auth_tokens";
constexpr const char* kGatewayKeyAccount = "gateway_key";
constexpr const char* kTokensFile = "tokens.json";
constexpr const char* kGatewayKeyFile = "gateway_key.dat";
constexpr const char* kGatewayPortFile = "gateway_port.json";
constexpr const char* kKeyChangedEvent = "gateway:key-changed";
// Returned by gateway_port when neither file yields a usable port.
constexpr uint16_t kDefaultGatewayPort = 8650;

// Files holding secrets in the clear are readable by their owner only.
constexpr mode_t kSecretFileMode = 0600;
constexpr mode_t kPlainFileMode = 0666;  // filtered by the umask, like any new file

// The sign-in token pair as the interface hands it over.
struct AuthTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;

  // Written form: exactly these two keys ("access_token" sorts first), null when absent.
  Json to_json() const {
    Json j = Json::object();
    j["access_token"] = access_token;
    j["refresh_token"] = refresh_token ? Json(*refresh_token) : Json(nullptr);
    return j;
  }
  std::string to_text() const { return dump_json(to_json()); }
};

// Reads a stored record. Both spellings of each key are accepted, but a record naming
// one field twice (under either spelling) is ambiguous and treated as unreadable, as is
// one without an access token.
std::optional<AuthTokens> parse_tokens(std::string_view text) {
  // Stored text that is not valid UTF-8 counts as unreadable, so load_tokens can move on to the
  // next copy.
  if (!utf8_is_valid(text)) return std::nullopt;
  int access_keys = 0;
  int refresh_keys = 0;
  bool too_deep = false;
  // Keys are counted while parsing because the finished object holds each key once, so a repeated
  // field is only visible here.
  Json::parser_callback_t count_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Nothing deeper than the limit is kept (the record is then unreadable).
    if (depth > kMaxJsonDepth) {
      too_deep = true;
      return false;
    }
    // Depth 1 is the top-level object; keys nested inside values are not counted. For example,
    // {"access_token":"a","accessToken":"b"} gives access_keys 2 and is rejected below.
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (key == "access_token" || key == "accessToken") ++access_keys;
      if (key == "refresh_token" || key == "refreshToken") ++refresh_keys;
    }
    return true;
  };
  Json record = Json::parse(text, count_keys, /*allow_exceptions=*/false);
  if (too_deep || record.is_discarded() || !record.is_object()) return std::nullopt;
  if (access_keys != 1 || refresh_keys > 1) return std::nullopt;

  // The snake spelling is tried first; the counts above already guarantee that only one spelling
  // of each field is present.
  auto find = [&](const char* snake, const char* camel) -> const Json* {
    auto it = record.find(snake);
    if (it == record.end()) it = record.find(camel);
    return it == record.end() ? nullptr : &*it;
  };
  const Json* access = find("access_token", "accessToken");
  if (access == nullptr || !access->is_string()) return std::nullopt;
  AuthTokens tokens{access->get<std::string>(), std::nullopt};
  // A null refresh token reads as absent; any other non-string value, such as a number, makes the
  // whole record unreadable.
  if (const Json* refresh = find("refresh_token", "refreshToken")) {
    if (refresh->is_string()) {
      tokens.refresh_token = refresh->get<std::string>();
    } else if (!refresh->is_null()) {
      return std::nullopt;
    }
  }
  return tokens;
}

// The port file's text: decimal digits with at most one leading "+", within 16 bits.
std::optional<uint16_t> parse_port(std::string_view text) {
  // Only one "+" is removed, so "++1" fails on the second "+" and a lone "+" leaves an empty
  // string, which fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The bound is checked after each digit, so the value never overflows: "65535" gives 65535,
    // while "65536" fails on its last digit.
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

std::optional<std::string> read_text_file(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes || !utf8_is_valid(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

class Credentials {
 public:
  explicit Credentials(AuthOptions options) : options_(std::move(options)) {}

  std::optional<AuthTokens> load_tokens() {
    // A secret that is present but unparsable falls through to the file copy instead of ending the
    // lookup.
    if (auto secret = read_secret(kTokensAccount)) {
      if (auto tokens = parse_tokens(*secret)) return tokens;
    }
    if (auto text = read_data_file(kTokensFile)) return parse_tokens(*text);
    return std::nullopt;
  }

  void set_tokens(std::string access_token, std::optional<std::string> refresh_token) {
    AuthTokens tokens{std::move(access_token), std::nullopt};
    // An absent or empty refresh token keeps the one already stored. Example: set("a2", "") after
    // {"a1","r1"} writes {"a2","r1"}. The read happens before either copy is overwritten.
    if (refresh_token && !refresh_token->empty()) {
      tokens.refresh_token = std::move(refresh_token);
    } else if (auto stored = load_tokens()) {
      tokens.refresh_token = std::move(stored->refresh_token);
    }
    const std::string text = tokens.to_text();
    write_secret(kTokensAccount, text);
    // The file copy holds the token in the clear, so it is written owner-only.
    write_data_file(kTokensFile, text, kSecretFileMode, false);
  }

  void clear_tokens() {
    remove_secret(kTokensAccount);
    remove_data_file(kTokensFile);
  }

  std::optional<std::string> gateway_key() {
    // The secret store keeps the key exactly as it was handed over; the file may have
    // been edited by hand, so it is trimmed.
    if (auto secret = read_secret(kGatewayKeyAccount)) return secret;
    if (auto text = read_data_file(kGatewayKeyFile)) return std::string(trim_whitespace(*text));
    return std::nullopt;
  }

  void set_gateway_key(const std::string& key) {
    write_secret(kGatewayKeyAccount, key);
    write_data_file(kGatewayKeyFile, key, kSecretFileMode, false);
  }

  void clear_gateway_key() {
    remove_secret(kGatewayKeyAccount);
    remove_data_file(kGatewayKeyFile);
  }

  uint16_t gateway_port() {
    // The running gateway publishes its port; that wins over the one the interface saved.
    if (options_.home_dir) {
      // This file is read only when a home directory is known; any failure to read or parse it
      // falls through to the saved port.
      auto text = read_text_file(*options_.home_dir / ".tessaryn" / "agent_gateway.json");
      if (text) {
        if (auto doc = parse_json(*text); doc && doc->is_object()) {
          auto it = doc->find("port");
          if (it != doc->end() && it->is_number_unsigned()) {
            // Only unsigned integers are taken, masked to 16 bits, so 70000 becomes 4464. A
            // negative or fractional port skips to the saved file.
            return static_cast<uint16_t>(it->get<uint64_t>() & 0xFFFF);
          }
        }
      }
    }
    if (auto text = read_data_file(kGatewayPortFile)) {
      // The file is trimmed first, so a trailing newline left by hand editing is accepted.
      if (auto port = parse_port(trim_whitespace(*text))) return *port;
    }
    return kDefaultGatewayPort;
  }

  void set_gateway_port(uint16_t port) {
    // Written as plain decimal text, the same form parse_port reads back.
    write_data_file(kGatewayPortFile, std::to_string(port), kPlainFileMode, true);
  }

 private:
  std::optional<std::string> read_secret(const char* account) {
    if (!options_.secrets) return std::nullopt;
    auto secret = options_.secrets->read(account);
    // Secrets that are not valid UTF-8 are treated as missing, so callers fall back to the file
    // just as when the store is unreachable.
    if (secret && !utf8_is_valid(*secret)) return std::nullopt;
    return secret;
  }
  void write_secret(const char* account, const std::string& secret) {
    if (options_.secrets) options_.secrets->write(account, secret);
  }
  void remove_secret(const char* account) {
    if (options_.secrets) options_.secrets->remove(account);
  }

  std::optional<std::string> read_data_file(const char* name) {
    if (!options_.data_dir) return std::nullopt;
    return read_text_file(*options_.data_dir / name);
  }
  // Replaced atomically, so a crash never leaves half a token behind.
  void write_data_file(const char* name, std::string_view bytes, mode_t mode, bool keep_mode) {
    if (!options_.data_dir) return;
    std::error_code ec;
    // Errors are ignored here; if the directory cannot be made, the atomic write fails, and its
    // result is also discarded.
    fs::create_directories(*options_.data_dir, ec);
    (void)write_file_atomic(*options_.data_dir / name, bytes, mode, keep_mode);
  }
  void remove_data_file(const char* name) {
    if (!options_.data_dir) return;
    std::error_code ec;
    fs::remove(*options_.data_dir / name, ec);
  }

  AuthOptions options_;
};

}  // namespace

AuthOptions default_auth_options() {
  AuthOptions options;
  options.data_dir = app_data_dir();
  // An unset or empty HOME leaves home_dir empty, which skips the gateway's own port file.
  if (auto home = env_var("HOME"); home && !home->empty()) options.home_dir = fs::path(*home);
  options.secrets = make_libsecret_store();
  return options;
}

std::vector<CommandRow> auth_commands(AppHandle& app) {
  return auth_commands(app, default_auth_options());
}

std::vector<CommandRow> auth_commands(AppHandle& app, AuthOptions options) {
  // Every handler shares this one store. The handlers keep only a raw pointer to app, so app must
  // outlive the returned rows.
  auto store = std::make_shared<Credentials>(std::move(options));
  AppHandle* handle = &app;
  std::vector<CommandRow> rows;
  auto add = [&](const char* name, CommandHandler handler) {
    rows.push_back(CommandRow{name, CommandExec::Task, std::move(handler)});
  };

  add("auth_get_tokens", [store](const Args&, const CallContext&) -> Result<Json> {
    auto tokens = store->load_tokens();
    // Null when no copy holds a readable record.
    return tokens ? tokens->to_json() : Json(nullptr);
  });
  add("auth_set_tokens", [store](const Args& args, const CallContext&) -> Result<Json> {
    auto access = args.required<std::string>("accessToken");
    // Argument errors return before anything is written, so a bad call leaves both copies
    // untouched.
    if (!access) return fail(access.error());
    auto refresh = args.optional<std::string>("refreshToken");
    if (!refresh) return fail(refresh.error());
    store->set_tokens(std::move(*access), std::move(*refresh));
    return Json(true);
  });
  add("auth_clear_tokens", [store](const Args&, const CallContext&) -> Result<Json> {
    store->clear_tokens();
    return Json(true);
  });
  add("gateway_get_key", [store](const Args&, const CallContext&) -> Result<Json> {
    auto key = store->gateway_key();
    return key ? Json(*key) : Json(nullptr);
  });
  add("gateway_set_key", [store, handle](const Args& args, const CallContext&) -> Result<Json> {
    auto key = args.required<std::string>("key");
    if (!key) return fail(key.error());
    store->set_gateway_key(*key);
    // Emitted only after both copies have been written, with a null payload; listeners must fetch
    // the key again.
    handle->emit_all(kKeyChangedEvent, Json(nullptr));
    return Json(true);
  });
  add("gateway_clear_key", [store, handle](const Args&, const CallContext&) -> Result<Json> {
    store->clear_gateway_key();
    // Clearing also notifies, even when no key was stored.
    handle->emit_all(kKeyChangedEvent, Json(nullptr));
    return Json(true);
  });
  add("gateway_get_port", [store](const Args&, const CallContext&) -> Result<Json> {
    return Json(store->gateway_port());
  });
  add("gateway_set_port", [store](const Args& args, const CallContext&) -> Result<Json> {
    auto port = args.required<uint16_t>("port");
    if (!port) return fail(port.error());
    // Saved to the file only; a port published by the running gateway still takes precedence when
    // read back.
    store->set_gateway_port(*port);
    return Json(true);
  });
  return rows;
}

}  // namespace tessaryn
