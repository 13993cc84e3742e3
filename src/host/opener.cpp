// Opener plug-in: addresses go to the desktop's default application; a file is shown in
// the file manager through the freedesktop FileManager1 interface, or, when no file
// manager answers on the session bus, its folder is opened.
#include <cstdio>
#include <filesystem>

#include "core/process.h"
#include "host/plugins.h"

namespace tessaryn {

namespace {

Result<void> xdg_open(const std::string& target) {
  if (auto r = spawn_detached({"xdg-open", target}); !r) {
    return fail("Cannot open " + target + ": " + r.error());
  }
  return {};
}

struct RevealCall {
  std::string path;
  HostReply reply;
};

void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (answer) {
    g_variant_unref(answer);
    call->reply(Json(nullptr));
    return;
  }
  g_error_free(error);
  // No file manager on the bus: open the folder that holds the item.
  std::filesystem::path p(call->path);
  auto opened = xdg_open(p.parent_path().empty() ? p.string() : p.parent_path().string());
  call->reply(opened ? Result<Json>(Json(nullptr)) : Result<Json>(fail(opened.error())));
}

}  // namespace

void opener_open_url(const HostCall& call, const HostReply& reply) {
  Args a(call.command, &call.args);
  auto url = a.required<std::string>("url");
  if (!url) return reply(fail(url.error()));
  if (!is_external_address(*url)) {
    return reply(fail("Only http, https, mailto and tel addresses can be opened: " + *url));
  }
  auto opened = xdg_open(*url);
  reply(opened ? Result<Json>(Json(nullptr)) : Result<Json>(fail(opened.error())));
}

void opener_reveal_path(const HostCall& call, const HostReply& reply) {
  namespace fs = std::filesystem;
  Args a(call.command, &call.args);
  auto path = a.required<std::string>("path");
  if (!path) return reply(fail(path.error()));
  std::error_code ec;
  const fs::path p(*path);
  if (!p.is_absolute() || !fs::exists(p, ec))
    return reply(fail("No such file or folder: " + *path));

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  if (!bus || !uri) {
    g_free(uri);
    if (bus) g_object_unref(bus);
    auto opened = xdg_open(p.parent_path().string());
    return reply(opened ? Result<Json>(Json(nullptr)) : Result<Json>(fail(opened.error())));
  }
  const gchar* uris[] = {uri, nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                         nullptr, on_show_items, new RevealCall{p.string(), reply});
  g_free(uri);
  g_object_unref(bus);
}

}  // namespace tessaryn
