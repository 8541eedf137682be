/*
 * Shows the native file choosers and message boxes a page asks for and hands the outcome back as
 * JSON through `done`. The call does not wait for the user: it shows the dialog and returns, and a
 * response handler delivers the answer later from the GTK main loop. For that time `done` lives on
 * the heap, and the handler frees it and the dialog once it has answered. Under automation a queue
 * of prepared answers stands in for the dialogs, and the requests answered that way are logged.
 */
#include "app/shell_parts.hpp"


namespace sv::app {

void Shell::dialog(const std::string& cmd, const json::Value& args, const std::string& label, Answer done) {
  // An unknown label is no error: the dialog then simply has no parent window.
  auto it = windows_.find(label);
  GtkWindow* parent = it == windows_.end() ? nullptr : GTK_WINDOW(it->second->window);
  // A missing argument and one of the wrong type both read as "", so the code below tests for
  // empty instead of for presence.
  auto str = [&](std::string_view k) -> std::string {
    const json::Value* v = args.find(k);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  auto flag = [&](std::string_view k) {
    const json::Value* v = args.find(k);
    return v && v->is_bool() && v->as_bool();
  };
  // Once the queue runs empty, even an automated run falls through to a real dialog.
  if (opts_.automation && !dialog_answers_.empty()) {
    json::Value answer = std::move(dialog_answers_.front());
    dialog_answers_.pop_front();
    auto seen = json::Value::object();
    seen.add("cmd", json::Value::string(cmd));
    seen.add("title", json::Value::string(str("title")));
    seen.add("message", json::Value::string(str("message")));
    dialog_log_.push(std::move(seen));
    done(std::move(answer));
    return;
  }
  if (cmd == "open" || cmd == "save") {
    // GTK allows a multiple selection only when opening, so the flag is dropped for "save".
    bool multiple = flag("multiple") && cmd == "open";
    GtkFileChooserAction action = cmd == "save"         ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : flag("directory") ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = str("title");
    GtkFileChooserNative* fc =
        gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent, action, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(fc), multiple);
    if (!str("defaultPath").empty()) {
      if (cmd == "save") gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(fc), str("defaultPath").c_str());
      else gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(fc), str("defaultPath").c_str());
    }
    if (cmd == "save") gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(fc), TRUE);
    // Filters: [{name, extensions: [...]}].
    if (const json::Value* filters = args.find("filters"); filters && filters->is_array()) {
      for (const auto& f : filters->items()) {
        const json::Value* name = f.find("name");
        const json::Value* exts = f.find("extensions");
        // A malformed filter is skipped and the others still apply.
        if (!name || !name->is_string() || !exts || !exts->is_array()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, name->as_string().c_str());
        for (const auto& e : exts->items()) {
          // Extensions come without the dot: "png" becomes the pattern "*.png".
          if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.as_string()).c_str());
        }
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(fc), filter);
      }
    }
    // The response handler is a captureless lambda whose one data pointer carries the answer, so
    // this flag travels on the chooser.
    g_object_set_data(G_OBJECT(fc), "sv-multiple", GINT_TO_POINTER(multiple ? 1 : 0));
    g_signal_connect(fc, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       auto* answer = static_cast<Answer*>(data);
                       // Stays null on cancel. On accept, a multiple chooser gives an array, even
                       // for one file, and a single one gives the path as a plain string.
                       json::Value out = json::Value::null();
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         auto picked = json::Value::array();
                         for (GSList* f = files; f; f = f->next) {
                           picked.push(json::Value::string(static_cast<char*>(f->data)));
                         }
                         g_slist_free_full(files, g_free);
                         if (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "sv-multiple"))) out = std::move(picked);
                         else if (picked.size() > 0) out = picked.items()[0];
                       }
                       (*answer)(std::move(out));
                       delete answer;
                       // Drops the reference gtk_file_chooser_native_new returned, which kept the
                       // chooser alive while it was shown.
                       g_object_unref(d);
                     }),
                     new Answer(std::move(done)));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(fc));
    return;
  }
  GtkButtonsType buttons = cmd == "message" ? GTK_BUTTONS_OK : cmd == "ask" ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK_CANCEL;
  std::string kind = str("kind");
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
  // The "%s" keeps percent signs in the message from being read as format directives.
  GtkWidget* md = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, buttons, "%s", str("message").c_str());
  if (!str("title").empty()) gtk_window_set_title(GTK_WINDOW(md), str("title").c_str());
  g_signal_connect(md, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     // Closing the dialog without a button gives neither YES nor OK, so the answer
                     // is false, for "message" too.
                     auto* answer = static_cast<Answer*>(data);
                     (*answer)(json::Value::boolean(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK));
                     delete answer;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   new Answer(std::move(done)));
  gtk_widget_show_all(md);
}

}  // namespace sv::app
