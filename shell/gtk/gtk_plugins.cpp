// Plugins that need the toolkit: dialogs and the desktop's URL handler.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <optional>

#include "args.hpp"
#include "gtk_window.hpp"
#include "korvel/shell/limits.hpp"
#include "korvel/shell/plugins.hpp"
#include "shown_text.hpp"

namespace korvel_shell::plugins {
namespace {

using J = nlohmann::ordered_json;

GtkWindow* parent_of(App& app, const CommandCall& call) {
  auto w = app.window(call.origin.window_label);
  auto* gw = dynamic_cast<gtk::GtkShellWindow*>(w.get());
  return gw == nullptr || gw->widget() == nullptr ? nullptr : GTK_WINDOW(gw->widget());
}

std::string text_option(const nlohmann::json& o, const char* key, std::string fallback = {}) {
  if (o.is_object() && o.contains(key) && o[key].is_string()) return o[key].get<std::string>();
  return fallback;
}

bool bool_option(const nlohmann::json& o, const char* key) {
  return o.is_object() && o.contains(key) && o[key].is_boolean() && o[key].get<bool>();
}

class ChooserPool;

struct Pending {
  ReplyPtr reply;
  std::vector<std::pair<int, std::string>> labels;  // response id -> label
  std::string dismissed;                             // label when closed otherwise
  bool multiple = false;
  ChooserPool* pool = nullptr;  // the chooser is the kept one, handed back when answered
  gulong handler = 0;
};

// One file chooser made ahead and kept between calls. Making a chooser holds
// the loop for most of the time a call may take (its template, sidebar and
// places), and the first one a process makes for longer still (the toolkit's
// settings, icons and mount table). The kept one is made and realised in the
// loop's first turns, while the web process starts and before its page can
// call anything, so that this work never lands inside a call; a call only
// sets it, shows it and hides it again. A call that comes while it is open
// gets a chooser of its own, made and destroyed as before.
class ChooserPool {
 public:
  ChooserPool() = default;
  ChooserPool(const ChooserPool&) = delete;
  ChooserPool& operator=(const ChooserPool&) = delete;
  ~ChooserPool() { close(); }

  // Makes the kept chooser in two turns of the loop, so that neither holds
  // it for the whole of the work.
  void prepare_ahead() {
    if (idle_ != 0 || dialog_ != nullptr) return;
    idle_ = g_idle_add_full(G_PRIORITY_DEFAULT, on_idle, this, nullptr);
  }

  void close() {
    if (idle_ != 0) g_source_remove(idle_);
    idle_ = 0;
    if (dialog_ != nullptr) gtk_widget_destroy(dialog_);  // clears dialog_ through its destroy handler
  }

  // A chooser set for this call: the kept one when it is free, else a new one.
  GtkWidget* take(GtkWindow* parent, GtkFileChooserAction action, const std::string& title, Pending& p) {
    if (idle_ != 0) {
      g_source_remove(idle_);
      idle_ = 0;
    }
    if (dialog_ == nullptr) make();
    if (busy_) return make_dialog(parent, action, title);
    busy_ = true;
    p.pool = this;
    auto* window = GTK_WINDOW(dialog_);
    auto* chooser = GTK_FILE_CHOOSER(dialog_);
    gtk_window_set_transient_for(window, parent);
    gtk_window_set_title(window, title.c_str());
    // Saving allows one file only, so the choice of several goes before the action.
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_action(chooser, action);
    gtk_button_set_label(GTK_BUTTON(accept_), accept_label(action));
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    for (GSList* f = filters; f != nullptr; f = f->next) gtk_file_chooser_remove_filter(chooser, GTK_FILE_FILTER(f->data));
    g_slist_free(filters);
    gtk_file_chooser_unselect_all(chooser);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_current_name(chooser, "");
    return dialog_;
  }

  // The kept chooser, answered: hidden until the next call.
  void give_back(GtkWidget* dialog) {
    if (dialog != dialog_) return;
    gtk_widget_hide(dialog);
    gtk_window_set_transient_for(GTK_WINDOW(dialog), nullptr);
    busy_ = false;
  }

 private:
  static const char* accept_label(GtkFileChooserAction action) {
    return action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
  }

  static GtkWidget* make_dialog(GtkWindow* parent, GtkFileChooserAction action, const std::string& title) {
    return gtk_file_chooser_dialog_new(title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                       accept_label(action), GTK_RESPONSE_ACCEPT, nullptr);
  }

  void make() {
    dialog_ = gtk_file_chooser_dialog_new("", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
                                          nullptr);
    accept_ = gtk_dialog_add_button(GTK_DIALOG(dialog_), accept_label(GTK_FILE_CHOOSER_ACTION_OPEN),
                                    GTK_RESPONSE_ACCEPT);
    g_signal_connect(dialog_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer pool) {
                       auto* self = static_cast<ChooserPool*>(pool);
                       self->dialog_ = nullptr;
                       self->accept_ = nullptr;
                       self->busy_ = false;
                     }),
                     this);
  }

  static gboolean on_idle(gpointer data) {
    auto* self = static_cast<ChooserPool*>(data);
    if (self->dialog_ == nullptr) {
      self->make();
      return G_SOURCE_CONTINUE;
    }
    if (!self->busy_) gtk_widget_realize(self->dialog_);
    self->idle_ = 0;
    return G_SOURCE_REMOVE;
  }

  GtkWidget* dialog_ = nullptr;
  GtkWidget* accept_ = nullptr;
  bool busy_ = false;
  guint idle_ = 0;
};

// Shows a dialog on the loop's next turn rather than inside the call that set
// it up. Reading the page's message and setting the dialog up already take a
// stretch of the loop; showing a window (its first layout, its map, and for a
// file chooser the folder it opens on) is a stretch as long again, and the
// page, the window and every other call wait out both when they share one.
// A dialog destroyed before its turn (the application closing) is not shown.
void show_on_next_turn(GtkWidget* dialog) {
  struct Show {
    GtkWidget* dialog;
    gulong on_destroy = 0;
    guint source = 0;
  };
  auto* show = new Show{dialog};
  show->on_destroy = g_signal_connect_swapped(dialog, "destroy", G_CALLBACK(+[](Show* s) {
                                                g_signal_handler_disconnect(s->dialog, s->on_destroy);
                                                g_source_remove(s->source);  // frees s
                                              }),
                                              show);
  show->source = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Show*>(data);
        g_signal_handler_disconnect(s->dialog, s->on_destroy);
        gtk_widget_show(s->dialog);
        return G_SOURCE_REMOVE;
      },
      show, [](gpointer data) { delete static_cast<Show*>(data); });
}

void on_message_response(GtkDialog* dialog, int response, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  std::string label = p->dismissed;
  for (const auto& [id, text] : p->labels)
    if (id == response) label = text;
  p->reply->resolve(J(label));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_file_response(GtkDialog* dialog, int response, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  if (response != GTK_RESPONSE_ACCEPT) {
    p->reply->resolve(J(nullptr));
  } else if (p->multiple) {
    J out = J::array();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) {
      out.push_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    p->reply->resolve(out);
  } else {
    gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    p->reply->resolve(file == nullptr ? J(nullptr) : J(file));
    g_free(file);
  }
  if (p->pool == nullptr) return gtk_widget_destroy(GTK_WIDGET(dialog));
  g_signal_handler_disconnect(dialog, p->handler);
  p->pool->give_back(GTK_WIDGET(dialog));
}

void add_filters(GtkFileChooser* chooser, const nlohmann::json& options) {
  if (!options.is_object() || !options.contains("filters") || !options["filters"].is_array()) return;
  for (const auto& f : options["filters"]) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_option(f, "name").c_str());
    if (f.contains("extensions") && f["extensions"].is_array()) {
      for (const auto& e : f["extensions"]) {
        if (!e.is_string()) continue;
        std::string pattern = "*." + e.get<std::string>();
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// A text of the call past its bound, or nothing.
std::optional<std::string> text_over(std::string_view command, const nlohmann::json& o, const char* key,
                                     std::size_t limit) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  std::size_t size = it->get_ref<const std::string&>().size();
  if (size <= limit) return std::nullopt;
  return limits::text_too_long(command, key, size, limit);
}

// Each filter is added by the toolkit in time that grows with the filters
// before it; its name and patterns are laid out in the dialog. All of it is
// checked before the dialog is made.
std::optional<std::string> file_options_over(std::string_view command, const nlohmann::json& options) {
  if (auto over = text_over(command, options, "title", limits::kMaxTextBytes)) return over;
  if (auto over = text_over(command, options, "defaultPath", limits::kMaxPathBytes)) return over;
  if (!options.is_object() || !options.contains("filters") || !options["filters"].is_array()) return std::nullopt;
  const auto& filters = options["filters"];
  if (filters.size() > limits::kMaxDialogFilters) {
    return limits::too_many(command, "filters", filters.size(), limits::kMaxDialogFilters, "filters");
  }
  for (const auto& f : filters) {
    if (auto over = text_over(command, f, "name", limits::kMaxTextBytes)) return over;
    if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
    const auto& patterns = f["extensions"];
    if (patterns.size() > limits::kMaxFilterPatterns) {
      return limits::too_many(command, "extensions", patterns.size(), limits::kMaxFilterPatterns, "patterns");
    }
    for (const auto& e : patterns) {
      if (e.is_string() && e.get_ref<const std::string&>().size() > limits::kMaxTextBytes) {
        return limits::text_too_long(command, "extensions", e.get_ref<const std::string&>().size(),
                                     limits::kMaxTextBytes);
      }
    }
  }
  return std::nullopt;
}

// A dialog is as wide as its widest text, and one wider than the screen
// can be neither read nor laid out and painted in time. A word wider than a
// line is broken only where the text allows a break, and Pango, told to break
// within words, tries a word that does not fit one character at a time:
// seconds for a word of thousands. So the message gets an invisible place to
// break (a zero-width space) after every kBreakEvery characters of a run
// without one; its labels cannot be selected, so nothing copied carries them.
// A character is what a reader sees as one: a break inside one would split
// a letter from its accents on the screen (see shown_text.hpp).
constexpr std::size_t kBreakEvery = 16;
constexpr std::size_t kButtonLabelChars = 40;  // what a button's label shows before it is cut short

// Laying out a message happens on the event loop, and each line adds to the
// height of a window that is laid out and painted whole: the text is bound
// in bytes and in lines, its title and button labels as short texts.
std::optional<std::string> message_over(const nlohmann::json& args, const std::string& text) {
  if (text.size() > limits::kMaxDialogMessageBytes) {
    return limits::text_too_long("message", "message", text.size(), limits::kMaxDialogMessageBytes);
  }
  std::size_t lines = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  if (lines > limits::kMaxDialogLines) {
    return "invalid args `message` for command `message`: a text of " + std::to_string(lines) +
           " lines is longer than the limit of " + std::to_string(limits::kMaxDialogLines) + " lines";
  }
  for (const char* key : {"title", "okButtonLabel"})
    if (auto over = text_over("message", args, key, limits::kMaxTextBytes)) return over;
  if (const nlohmann::json* labels = args::find(args, "buttons"); labels != nullptr && labels->is_object()) {
    for (const char* key : {"ok", "cancel", "no"})
      if (auto over = text_over("message", *labels, key, limits::kMaxTextBytes)) return over;
  }
  return std::nullopt;
}

class DialogPlugin : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }

  Result<void> initialize(App&) override {
    choosers_.prepare_ahead();
    return {};
  }

  void on_exit(App&) override { choosers_.close(); }

  bool handle(App& app, std::string_view cmd, CommandCall& call) override {
    if (cmd == "message") return message(app, call), true;
    if (cmd == "open" || cmd == "save") return file(app, cmd == "save", call), true;
    return false;
  }

 private:
  static void message(App& app, CommandCall& call) {
    auto text = args::string(call.args, "message", "message");
    if (!text) return call.reply->reject(text.error().message);
    if (auto over = message_over(call.args, *text)) return call.reply->reject(*over);
    std::string kind = text_option(call.args, "kind", "info");
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
    auto p = std::make_unique<Pending>();
    p->reply = call.reply;
    // Buttons: "Ok" (the default), "OkCancel", "YesNo", "YesNoCancel", or
    // custom labels {ok, cancel, no}.
    const nlohmann::json* b = args::find(call.args, "buttons");
    std::string ok = text_option(call.args, "okButtonLabel", "Ok");
    std::vector<std::pair<int, std::string>> buttons;
    if (b != nullptr && b->is_string() && *b == "OkCancel") {
      buttons = {{GTK_RESPONSE_CANCEL, "Cancel"}, {GTK_RESPONSE_OK, ok}};
    } else if (b != nullptr && b->is_string() && *b == "YesNo") {
      buttons = {{GTK_RESPONSE_NO, "No"}, {GTK_RESPONSE_YES, "Yes"}};
    } else if (b != nullptr && b->is_string() && *b == "YesNoCancel") {
      buttons = {{GTK_RESPONSE_CANCEL, "Cancel"}, {GTK_RESPONSE_NO, "No"}, {GTK_RESPONSE_YES, "Yes"}};
    } else if (b != nullptr && b->is_object()) {
      if (b->contains("cancel")) buttons.emplace_back(GTK_RESPONSE_CANCEL, text_option(*b, "cancel"));
      if (b->contains("no")) buttons.emplace_back(GTK_RESPONSE_NO, text_option(*b, "no"));
      buttons.emplace_back(GTK_RESPONSE_OK, text_option(*b, "ok", ok));
    } else {
      buttons = {{GTK_RESPONSE_OK, ok}};
    }
    p->labels = buttons;
    p->dismissed = buttons.size() == 1 ? buttons[0].second : buttons.front().second;
    GtkWidget* dialog = gtk_message_dialog_new(parent_of(app, call), GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                               GTK_BUTTONS_NONE, "%s", gtk::with_breaks(*text, kBreakEvery).c_str());
    std::string title = text_option(call.args, "title");
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // A long button label is cut short (the whole of it shows as the
    // button's tooltip): see with_breaks.
    for (const auto& [id, label] : buttons) {
      const std::string shown = gtk::cut_short(label, kButtonLabelChars);
      GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), shown.c_str(), id);
      if (shown != label) gtk_widget_set_tooltip_text(button, label.c_str());
    }
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), p.release());
    show_on_next_turn(dialog);
  }

  void file(App& app, bool save, CommandCall& call) {
    const nlohmann::json* found = args::find(call.args, "options");
    nlohmann::json options = found == nullptr ? nlohmann::json::object() : *found;
    if (auto over = file_options_over(save ? "save" : "open", options)) return call.reply->reject(*over);
    bool directory = !save && bool_option(options, "directory");
    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = text_option(options, "title", save ? "Save File" : directory ? "Open Folder" : "Open File");
    auto p = std::make_unique<Pending>();
    p->reply = call.reply;
    GtkWidget* dialog = choosers_.take(parent_of(app, call), action, title, *p);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    p->multiple = !save && bool_option(options, "multiple");
    gtk_file_chooser_set_select_multiple(chooser, p->multiple);
    gtk_file_chooser_set_create_folders(chooser, !options.contains("canCreateDirectories") ||
                                                     bool_option(options, "canCreateDirectories"));
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    std::string default_path = text_option(options, "defaultPath");
    if (!default_path.empty()) {
      if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
      } else if (save) {
        gchar* dir = g_path_get_dirname(default_path.c_str());
        gchar* base = g_path_get_basename(default_path.c_str());
        if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
        gtk_file_chooser_set_current_name(chooser, base);
        g_free(dir);
        g_free(base);
      } else {
        gtk_file_chooser_set_filename(chooser, default_path.c_str());
      }
    }
    add_filters(chooser, options);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    Pending* pending = p.release();
    pending->handler = g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), pending);
    show_on_next_turn(dialog);
  }

  ChooserPool choosers_;
};

Result<void> launch_default(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "no application handles it";
    if (error != nullptr) g_error_free(error);
    return fail("failed to open `" + url + "`: " + text);
  }
  return {};
}

}  // namespace

std::unique_ptr<Plugin> dialog() { return std::make_unique<DialogPlugin>(); }
std::unique_ptr<Plugin> opener() { return opener(launch_default); }

}  // namespace korvel_shell::plugins
