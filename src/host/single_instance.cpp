/*
 * Enforces one running instance per user by pairing an exclusive flock on instance.lock with a
 * Unix stream socket, both in a private directory. claim() either takes the lock and returns a
 * Primary object, or keeps trying to connect and send "open-window\n" until a reply starting with
 * "ok" arrives. A Primary then calls listen(), which binds the socket and registers GLib sources.
 * SingleInstanceLoop's static callbacks accept same-uid peers, collect each peer's bytes in a
 * Client owned by clients_, and run open_window_ once the full request has arrived.
 */
#include "host/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tessaryn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOpenWindow = "open-window\n";
constexpr std::string_view kOk = "ok\n";

// mkdir's result is ignored because an existing folder is acceptable; the lstat decides. lstat
// does not follow symlinks, so a link fails S_ISDIR. The folder must also belong to the current
// uid and have no group or other permission bits.
bool private_dir(const fs::path& dir) {
  ::mkdir(dir.c_str(), 0700);
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

// addr is zeroed first because memcpy copies only the path bytes, and the zeroing supplies the
// terminating NUL; a path that leaves no room for it is refused.
bool fill_address(const fs::path& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  return true;
}

// Waits for fd to become readable/writable within ms.
bool wait_fd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// Returns false on a refused connection (nobody listening yet), so claim can retry. It returns
// true only when at least two bytes arrive within 5000 ms and they begin with "ok".
bool ask_running_instance(const fs::path& socket_path) {
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, kOpenWindow.data(), kOpenWindow.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(kOpenWindow.size());
  if (ok) {
    char buf[8] = {0};
    ok = wait_fd(fd, POLLIN, 5000) && ::recv(fd, buf, sizeof buf - 1, 0) >= 2 &&
         std::string_view(buf).starts_with("ok");
  }
  ::close(fd);
  return ok;
}

// A client gets this long to send its one line; clients beyond kMaxClients push out the
// one waiting longest.
constexpr guint kClientWaitMs = 5000;
constexpr size_t kMaxClients = 16;

}  // namespace

// ~Client removes any source still registered, so erasing a Client stops GLib from calling back
// with its freed pointer. A callback that ends its own source zeroes io or timer first, so that
// source is not removed twice.
struct SingleInstance::Client {
  SingleInstance* owner = nullptr;
  int fd = -1;
  guint io = 0;
  guint timer = 0;
  std::string line;
  ~Client() {
    if (io) g_source_remove(io);
    if (timer) g_source_remove(timer);
    if (fd >= 0) ::close(fd);
  }
};

SingleInstance::SingleInstance() = default;

struct SingleInstanceLoop {
  static gboolean on_connection(gint fd, GIOCondition, gpointer self);
  static gboolean on_client_data(gint fd, GIOCondition, gpointer client);
  static gboolean on_client_silent(gpointer client);
};

void SingleInstance::drop(Client* client) {
  std::erase_if(clients_, [client](const auto& c) { return c.get() == client; });
}

gboolean SingleInstanceLoop::on_connection(gint fd, GIOCondition, gpointer data) {
  auto* self = static_cast<SingleInstance*>(data);
  for (;;) {
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) break;  // EAGAIN: every pending connection is taken
    ucred cred{};
    socklen_t len = sizeof cred;
    // Our own user only.
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(client);
      continue;
    }
    // Clients are appended, so begin() is the oldest; erasing it runs ~Client, which closes that
    // connection.
    if (self->clients_.size() >= kMaxClients) self->clients_.erase(self->clients_.begin());
    auto c = std::make_unique<SingleInstance::Client>();
    c->owner = self;
    c->fd = client;
    c->io = g_unix_fd_add(client, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                          &SingleInstanceLoop::on_client_data, c.get());
    c->timer = g_timeout_add(kClientWaitMs, &SingleInstanceLoop::on_client_silent, c.get());
    self->clients_.push_back(std::move(c));
  }
  return G_SOURCE_CONTINUE;
}

// Reads what has arrived, without waiting; the request is one short line.
gboolean SingleInstanceLoop::on_client_data(gint fd, GIOCondition, gpointer data) {
  auto* c = static_cast<SingleInstance::Client*>(data);
  char buf[32];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
  if (n > 0) c->line.append(buf, static_cast<size_t>(n));
  // Waits only while the bytes so far are a strict prefix of the request. For example, "open-"
  // keeps waiting, while "open-window\n" completes. A mismatch such as "openx", or an EOF (n ==
  // 0), is dropped without a reply.
  if (n > 0 && c->line.size() < kOpenWindow.size() && kOpenWindow.starts_with(c->line)) {
    return G_SOURCE_CONTINUE;
  }
  SingleInstance* self = c->owner;
  const bool asked = c->line == kOpenWindow;
  if (asked) (void)::send(fd, kOk.data(), kOk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // GLib removes this source itself on G_SOURCE_REMOVE, so ~Client must not remove it too.
  c->io = 0;  // ends with this callback's return value
  // This frees c, which is why owner was read beforehand; c is not touched afterwards.
  self->drop(c);
  if (asked) self->open_window_();
  return G_SOURCE_REMOVE;
}

gboolean SingleInstanceLoop::on_client_silent(gpointer data) {
  auto* c = static_cast<SingleInstance::Client*>(data);
  c->timer = 0;
  c->owner->drop(c);
  return G_SOURCE_REMOVE;
}

// XDG_RUNTIME_DIR is used only when it is set and absolute. Otherwise the folder is per uid in
// /tmp: uid 1000 gives /tmp/tessaryn-1000, which private_dir rejects if another user owns it.
fs::path SingleInstance::default_dir() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime && *runtime && runtime[0] == '/') {
    return fs::path(runtime) / "tessaryn";
  }
  return fs::path("/tmp") / ("tessaryn-" + std::to_string(::getuid()));
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const fs::path& dir, Role& role) {
  role = Role::Alone;
  if (!private_dir(dir)) return nullptr;
  const fs::path lock_path = dir / "instance.lock";
  const fs::path socket_path = dir / "instance.sock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return nullptr;
  // LOCK_NB makes a held lock fail at once. The fd stays open in the returned object, keeping the
  // lock until the destructor closes it.
  if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
    std::unique_ptr<SingleInstance> self(new SingleInstance());
    self->lock_fd_ = lock;
    self->socket_path_ = socket_path;
    role = Role::Primary;
    return self;
  }
  ::close(lock);
  // The holder may still be starting: give it a few seconds to listen.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Retries every 100 ms while the holder may still be starting. Each attempt can itself wait up
  // to five seconds for a reply, so the loop can outlast the deadline.
  while (std::chrono::steady_clock::now() < deadline) {
    if (ask_running_instance(socket_path)) {
      role = Role::HandedOver;
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

bool SingleInstance::listen(std::function<void()> open_window) {
  if (lock_fd_ < 0 || listen_fd_ >= 0) return false;
  sockaddr_un addr;
  if (!fill_address(socket_path_, addr)) return false;
  ::unlink(socket_path_.c_str());  // left by an instance that crashed; we hold the lock
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return false;
  }
  listen_fd_ = fd;
  open_window_ = std::move(open_window);
  source_ = g_unix_fd_add(fd, G_IO_IN, &SingleInstanceLoop::on_connection, this);
  return true;
}

// Clients are freed first, then the accept source, so no callback reaches a half-destroyed object.
// The socket file is unlinked only if this object bound it, and closing lock_fd_ releases the lock
// last.
SingleInstance::~SingleInstance() {
  clients_.clear();
  if (source_) g_source_remove(source_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace tessaryn
