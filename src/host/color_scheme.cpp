// Light or dark follows the desktop: the settings portal's "color-scheme" (and its
// changes), else GNOME's GSettings key. The choice is mirrored into GTK's
// "gtk-application-prefer-dark-theme", which the web engine reads for
// `prefers-color-scheme`.
#include "host/plugins.h"

namespace tessaryn {

namespace {

// The same bus name, path and interface serve both the one-time Read and the SettingChanged
// subscription; kAppearance is the namespace holding "color-scheme".
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";

// Does nothing when GTK has no default settings object.
void apply(bool dark) {
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  }
}

// The portal's value: 1 prefers dark, 2 prefers light, 0 no preference.
void apply_portal_value(GVariant* value) {
  // Read answers the value wrapped in one more variant than ReadOne does.
  GVariant* v = value ? g_variant_ref(value) : nullptr;
  // Unwraps every level of variant nesting, swapping the held reference for the inner one each
  // time, so exactly one reference is held. Read's answer goes through two iterations; a
  // single-wrapped value goes through one.
  while (v && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  // Only 1 selects dark; 0 and 2 both give light. A value that is not a uint32 leaves the current
  // setting unchanged.
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) apply(g_variant_get_uint32(v) == 1);
  if (v) g_variant_unref(v);
}

// A null string, or any value other than "prefer-dark" (such as "default"), gives light.
void apply_gsettings(GSettings* settings) {
  gchar* scheme = g_settings_get_string(settings, "color-scheme");
  apply(scheme && g_strcmp0(scheme, "prefer-dark") == 0);
  g_free(scheme);
}

// The schema and key are checked first because GLib's g_settings_new aborts the process for a
// schema that is not installed.
void watch_gsettings(Host::Impl& impl) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)
             : nullptr;
  if (!schema) return;
  const bool has_key = g_settings_schema_has_key(schema, "color-scheme");
  g_settings_schema_unref(schema);
  if (!has_key) return;
  PluginState& state = plugin_state(impl);
  // Kept in plugin state so the change handler stays connected; the current value is applied
  // immediately.
  state.interface_settings = g_settings_new("org.gnome.desktop.interface");
  g_signal_connect(state.interface_settings, "changed::color-scheme",
                   G_CALLBACK(+[](GSettings* s, gchar*, gpointer) { apply_gsettings(s); }),
                   nullptr);
  apply_gsettings(state.interface_settings);
}

// The subscription already filters on the appearance namespace, but the key still has to be
// checked.
void on_portal_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer) {
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // "&s" borrows strings from `parameters`, while "v" returns a new reference, released below.
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  if (g_strcmp0(ns, kAppearance) == 0 && g_strcmp0(key, "color-scheme") == 0)
    apply_portal_value(value);
  if (value) g_variant_unref(value);
}

// If Read fails, whether no portal answers or the three-second timeout passes, GSettings takes
// over. On success the value is applied and changes are then subscribed.
void on_portal_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* impl = static_cast<Host::Impl*>(data);
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!answer) {
    g_error_free(error);
    watch_gsettings(*impl);  // no portal here
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(answer, "(v)", &value);
  apply_portal_value(value);
  if (value) g_variant_unref(value);
  g_variant_unref(answer);
  PluginState& state = plugin_state(*impl);
  // The subscription happens only after a successful read. The arg0 filter, kAppearance, restricts
  // signals to the appearance namespace.
  state.portal_subscription = g_dbus_connection_signal_subscribe(
      state.session_bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath,
      kAppearance, G_DBUS_SIGNAL_FLAGS_NONE, on_portal_changed, nullptr, nullptr);
}

}  // namespace

// `impl` is the asynchronous callback's data, so it must stay alive until the reply or the timeout
// arrives.
void watch_color_scheme(Host::Impl& impl) {
  PluginState& state = plugin_state(impl);
  // Errors are discarded; a null bus means GSettings alone is used.
  state.session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!state.session_bus) {
    watch_gsettings(impl);
    return;
  }
  g_dbus_connection_call(state.session_bus, kPortalName, kPortalPath, kSettingsInterface, "Read",
                         g_variant_new("(ss)", kAppearance, "color-scheme"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, on_portal_read, &impl);
}

}  // namespace tessaryn
