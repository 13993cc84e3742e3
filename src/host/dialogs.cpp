// Dialog plug-in: native file choosers answered from their "response" signal (no nested
// main loop), and message dialogs that do not block the page.
#include <filesystem>

#include "host/plugins.h"

namespace tessaryn {

namespace {

// Heap state passed from dialog_file to on_file_response: its own copy of the reply, and whether
// the chooser saves.
struct FileDialogCall {
  HostReply reply;
  bool save = false;
};

// Takes back ownership of the FileDialogCall so it is freed on any response, then drops the
// dialog's reference after replying. The answer is null on cancel; a save gets the first path as a
// string; an open gets an array of paths, or null when none came back.
void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FileDialogCall> call(static_cast<FileDialogCall*>(data));
  Json answer(nullptr);
  if (response == GTK_RESPONSE_ACCEPT) {
    // Returns a newly allocated list of local file names, freed once the names have been copied.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    Json paths = Json::array();
    for (GSList* f = files; f; f = f->next) {
      paths.push_back(static_cast<const char*>(f->data));
    }
    g_slist_free_full(files, g_free);
    if (call->save) {
      if (!paths.empty()) answer = paths[0];
    } else if (!paths.empty()) {
      answer = std::move(paths);
    }
  }
  call->reply(std::move(answer));
  g_object_unref(dialog);
}

// filters: [{name, extensions: ["png", "jpg"]}]; "*" matches every file.
Result<void> add_filters(GtkFileChooser* chooser, const std::string& cmd, const Json& args) {
  // Missing filters are accepted. Otherwise the value must be an array of objects, each with an
  // `extensions` array; a missing `name` becomes "". Non-string extensions are skipped.
  const Json* filters = member(args, "filters");
  if (!filters) return {};
  if (!filters->is_array())
    return fail("invalid args `filters` for command `" + cmd + "`: expected an array");
  for (const Json& f : *filters) {
    const Json* extensions = f.is_object() ? member(f, "extensions") : nullptr;
    if (!extensions || !extensions->is_array()) {
      return fail("invalid args `filters` for command `" + cmd +
                  "`: each filter needs `name` and `extensions`");
    }
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, string_member(f, "name").value_or("").c_str());
    for (const Json& e : *extensions) {
      if (!e.is_string()) continue;
      std::string ext = e.get<std::string>();
      while (!ext.empty() && ext.front() == '.') ext.erase(ext.begin());
      gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  return {};
}

}  // namespace

// Handles both opening and saving: only "host_dialog_save" saves, and every other command opens.
// `directory` and `multiple` are ignored when saving.
void dialog_file(const HostCall& call, const HostReply& reply) {
  namespace fs = std::filesystem;
  HostWindow& w = call.window;
  const std::string& cmd = call.command;
  const Json& args = call.args;
  const bool save = cmd == "host_dialog_save";
  Args a(cmd, &args);
  auto title = a.optional<std::string>("title");
  auto directory = a.optional<bool>("directory");
  auto multiple = a.optional<bool>("multiple");
  auto default_path = a.optional<std::string>("defaultPath");
  // Every argument's type error is reported before a dialog exists. There are two loops because a
  // braced list needs a single element type.
  for (const auto* r : {&title, &default_path}) {
    if (!*r) return reply(fail(r->error()));
  }
  for (const auto* r : {&directory, &multiple}) {
    if (!*r) return reply(fail(r->error()));
  }
  const bool pick_folder = !save && directory->value_or(false);
  GtkFileChooserAction action = save          ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : pick_folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string heading = title->value_or(save          ? "Save File"
                                        : pick_folder ? "Choose Folder"
                                                      : "Open File");
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(heading.c_str(), GTK_WINDOW(w.window), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // Local-only keeps the returned names as filesystem paths.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, !save && multiple->value_or(false));
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // No response will ever arrive for this dialog, so it is released here before the reply.
  if (auto filters = add_filters(chooser, cmd, args); !filters) {
    g_object_unref(dialog);
    return reply(fail(filters.error()));
  }

  // Saving: an absolute directory opens that folder; an absolute file opens its parent with the
  // name filled in; a relative path becomes the suggested name. Opening: an absolute directory
  // opens that folder; an absolute file opens its parent and preselects the file; a relative path
  // is ignored. `ec` keeps is_directory from throwing, and an error counts as not a directory.
  if (*default_path && !(*default_path)->empty()) {
    const fs::path p(**default_path);
    std::error_code ec;
    if (save) {
      if (p.is_absolute()) {
        if (fs::is_directory(p, ec)) {
          gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else {
          gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
          gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        }
      } else {
        gtk_file_chooser_set_current_name(chooser, p.c_str());  // a suggested name
      }
    } else if (p.is_absolute()) {
      if (fs::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
      } else {
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        gtk_file_chooser_select_filename(chooser, p.c_str());
      }
    }
  }

  // Freed in on_file_response; the copied reply outlives `call`.
  auto* pending = new FileDialogCall{reply, save};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Replies null right away rather than waiting for OK; the dialog destroys itself on any response.
void dialog_message(const HostCall& call, const HostReply& reply) {
  HostWindow& w = call.window;
  const std::string& cmd = call.command;
  Args a(cmd, &call.args);
  auto kind = a.optional<std::string>("kind");
  auto title = a.optional<std::string>("title");
  auto message = a.required<std::string>("message");
  if (!kind) return reply(fail(kind.error()));
  if (!title) return reply(fail(title.error()));
  if (!message) return reply(fail(message.error()));
  GtkMessageType type = GTK_MESSAGE_INFO;
  // `kind` defaults to "info", and an unknown kind is rejected before any dialog is built.
  const std::string k = kind->value_or("info");
  if (k == "warning") {
    type = GTK_MESSAGE_WARNING;
  } else if (k == "error") {
    type = GTK_MESSAGE_ERROR;
  } else if (k != "info") {
    return reply(
        fail("invalid args `kind` for command `" + cmd + "`: expected info, warning or error"));
  }
  // With a title, the title becomes the primary text and the window title, and the message becomes
  // secondary text. Without one, the message is primary and the window title is empty.
  const bool has_title = *title && !(*title)->empty();
  // The "%s" format keeps any '%' in the text literal.
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(w.window), GTK_DIALOG_DESTROY_WITH_PARENT,
                                             type, GTK_BUTTONS_OK, "%s",
                                             has_title ? (*title)->c_str() : message->c_str());
  if (has_title)
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message->c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), has_title ? (*title)->c_str() : "");
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
  reply(Json(nullptr));
}

}  // namespace tessaryn
