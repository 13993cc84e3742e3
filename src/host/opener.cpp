// Opener plug-in: addresses and files go to the desktop's default application through the
// core opener (and its one set of checks); a file is shown in the file manager through
// the freedesktop FileManager1 interface, or, when no file manager answers on the
// session bus, its folder is opened.
#include "core/opener.h"

#include <filesystem>

#include "host/plugins.h"

namespace tessaryn {

namespace {

Result<Json> as_reply(const Result<void>& outcome) {
  return outcome ? Result<Json>(Json(nullptr)) : Result<Json>(fail(outcome.error()));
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
  call->reply(as_reply(
      launch_default_app(p.parent_path().empty() ? p.string() : p.parent_path().string())));
}

}  // namespace

void opener_open_url(const HostCall& call, const HostReply& reply) {
  Args a(call.command, &call.args);
  auto url = a.required<std::string>("url");
  if (!url) return reply(fail(url.error()));
  // The page is answered at once; the launcher is not waited for on the main thread.
  reply(as_reply(launch_default_app(*url)));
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
    return reply(as_reply(launch_default_app(p.parent_path().string())));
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
