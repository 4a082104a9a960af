// Menus as GTK widgets. One menu of the page can stand in several places at
// once (the application's menu bar in every window, a context menu), while a
// GTK widget has one parent: every place gets widgets of its own, and each
// widget is bound to the item it shows so that a change reaches them all.

#include "gtk_menu.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <map>
#include <unordered_map>
#include <vector>

#include "gtk_app.hpp"
#include "gtk_window.hpp"
#include "menu.hpp"
#include "shown_text.hpp"

namespace korvel_shell::gtk {
namespace {

using menu::Item;
using menu::ItemPtr;
using menu::Kind;
using menu::Predefined;

constexpr int kIconSize = 16;

// The characters of an item's text that its entry shows, an ellipsis
// standing for the rest (the page reads back the whole text). A bar or menu
// lays out every entry it holds, up to a thousand, on the event loop, in
// time that grows with the length of their texts: a thousand texts of a
// thousand characters held the window for frames of a tenth of a second
// each while a bar's entries were shown.
constexpr std::size_t kShownTextCharacters = 64;

// The shortcut the desktop uses for a predefined item. Shown only: the web
// view already handles the editing keys itself, and the window ones belong
// to the desktop.
const char* predefined_shortcut(Predefined item) {
  switch (item) {
    case Predefined::Copy: return "<Control>c";
    case Predefined::Cut: return "<Control>x";
    case Predefined::Paste: return "<Control>v";
    case Predefined::SelectAll: return "<Control>a";
    case Predefined::Undo: return "<Control>z";
    case Predefined::Redo: return "<Control><Shift>z";
    case Predefined::CloseWindow: return "<Control>w";
    case Predefined::Quit: return "<Control>q";
    case Predefined::Fullscreen: return "F11";
    default: return nullptr;
  }
}

// An icon's pixels at icon size, as a worker hands them to the loop.
struct ScaledIcon {
  std::vector<std::uint8_t> rgba;
  int width = 0;
  int height = 0;
};

bool showable(const plugins::RgbaImage& image) {
  return image.width != 0 && image.height != 0 && image.width <= std::uint32_t(G_MAXINT / 4) &&
         image.height <= std::uint32_t(G_MAXINT) &&
         image.rgba.size() >= std::size_t(image.width) * image.height * 4;
}

// Runs on a worker: a large image takes long to scale. The pixbufs made here
// wrap or hold pixels of this thread's alone and go before it returns; the
// loop gets plain bytes.
ScaledIcon scale_icon(const plugins::RgbaImage& image, int size) {
  GdkPixbuf* full = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                             static_cast<int>(image.width), static_cast<int>(image.height),
                                             static_cast<int>(image.width * 4), nullptr, nullptr);
  double scale = std::min(double(size) / image.width, double(size) / image.height);
  int w = std::max(1, static_cast<int>(std::lround(image.width * scale)));
  int h = std::max(1, static_cast<int>(std::lround(image.height * scale)));
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(full, w, h, GDK_INTERP_BILINEAR);
  g_object_unref(full);
  ScaledIcon out{std::vector<std::uint8_t>(std::size_t(w) * h * 4), w, h};
  for (int y = 0; y < h; ++y) {
    const guint8* row = gdk_pixbuf_read_pixels(scaled) + std::size_t(y) * gdk_pixbuf_get_rowstride(scaled);
    std::copy_n(row, std::size_t(w) * 4, out.rgba.begin() + std::ptrdiff_t(y) * w * 4);
  }
  g_object_unref(scaled);
  return out;
}

// Icons made of the page's images: each image is scaled once per size, on a
// worker, and the icon is shared by every item that shows it. An entry goes
// with its image: it holds the image weakly, and the next look over the cache
// after the image is gone drops it.
class IconCache {
 public:
  using Image = std::shared_ptr<const plugins::RgbaImage>;
  // Runs on the loop once the icon of `image` is ready.
  using Ready = std::function<void(const Image& image)>;

  IconCache(App& app, Ready ready) : app_(app), ready_(std::move(ready)), alive_(std::make_shared<bool>()) {}
  IconCache(const IconCache&) = delete;
  IconCache& operator=(const IconCache&) = delete;
  ~IconCache() {
    for (auto& [key, icon] : icons_)
      if (icon != nullptr) g_object_unref(icon);
  }

  // The icon of `image` at `size`, or nothing while it is being made (its
  // making is started by the first ask).
  GdkPixbuf* find(const Image& image, int size) {
    if (!showable(*image)) return nullptr;
    Key key{image, size};
    if (auto it = icons_.find(key); it != icons_.end()) return it->second;
    drop_gone_images();
    icons_.emplace(key, nullptr);
    app_.spawn([&app = app_, alive = std::weak_ptr<bool>(alive_), self = this, image, size](std::stop_token) {
      auto icon = std::make_shared<ScaledIcon>(scale_icon(*image, size));
      app.run_on_main_thread([alive, self, weak = std::weak_ptr(image), size, icon] {
        // The cache and its menus may have gone meanwhile.
        if (alive.lock()) self->store(weak, size, *icon);
      });
    });
    return nullptr;
  }

 private:
  struct Key {
    std::weak_ptr<const plugins::RgbaImage> image;
    int size;
  };
  struct ByOwner {
    bool operator()(const Key& a, const Key& b) const {
      if (a.image.owner_before(b.image)) return true;
      if (b.image.owner_before(a.image)) return false;
      return a.size < b.size;
    }
  };

  void store(const std::weak_ptr<const plugins::RgbaImage>& weak, int size, const ScaledIcon& icon) {
    Image image = weak.lock();
    auto it = icons_.find(Key{weak, size});
    if (image == nullptr || it == icons_.end() || it->second != nullptr) return;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    it->second = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                           icon.width * 4);
    g_bytes_unref(bytes);
    ready_(image);
  }

  // Looked over when the cache has doubled since the last look, so that
  // many icons cost time in proportion to their number.
  void drop_gone_images() {
    if (icons_.size() < 2 * kept_at_last_look_) return;
    std::erase_if(icons_, [](auto& entry) {
      if (!entry.first.image.expired()) return false;
      if (entry.second != nullptr) g_object_unref(entry.second);
      return true;
    });
    kept_at_last_look_ = std::max<std::size_t>(16, icons_.size());
  }

  App& app_;
  Ready ready_;
  std::shared_ptr<bool> alive_;  // a worker's answer finds the cache through it only while it stands
  std::map<Key, GdkPixbuf*, ByOwner> icons_;
  std::size_t kept_at_last_look_ = 16;
};

class GtkMenuBackend final : public menu::Backend {
 public:
  explicit GtkMenuBackend(GtkApp& app)
      : app_(app), icons_(app, [this](const IconCache::Image& image) { icon_ready(image); }) {}

  ~GtkMenuBackend() override {
    for (const auto& [widget, tick] : fillings_) gtk_widget_remove_tick_callback(widget, tick);
    for (const auto& [widget, b] : bound_) g_signal_handlers_disconnect_by_data(widget, this);
  }

  void attach(Plugin* facility) { facility_ = facility; }

  void item_changed(const ItemPtr& item) override {
    // Refreshing destroys no widget, so the list stays as it is meanwhile.
    for (auto& [widget, b] : bound_) {
      if (b.item == item && b.role == Role::Entry) refresh(b);
    }
  }

  void children_changed(const ItemPtr& item) override {
    for (const auto& b : snapshot()) {
      if (b.item != item || b.role != Role::Container) continue;
      if (find(b.widget, Role::Container) == nullptr) continue;  // went with an earlier one
      stop_filling(b.widget);
      GList* old = gtk_container_get_children(GTK_CONTAINER(b.widget));
      for (GList* c = old; c != nullptr; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
      g_list_free(old);
      if (GTK_IS_MENU_BAR(b.widget)) {
        fill_over_frames(b.widget, item, b.window, b.accel);
      } else {
        fill(GTK_MENU_SHELL(b.widget), item, b.window, b.accel);
        gtk_widget_show_all(b.widget);
      }
    }
  }

  Result<void> popup(App&, const ItemPtr& menu, const std::string& label, std::optional<menu::PopupPosition> at) override {
    GtkShellWindow* window = shell_window(label);
    if (window == nullptr) return fail("window not found");
    GtkWidget* top = window->widget();
    if (!gtk_widget_get_mapped(top)) return fail("window `" + label + "` is not shown");
    GtkWidget* popup = gtk_menu_new();
    fill(GTK_MENU_SHELL(popup), menu, label, nullptr);
    bind(menu, popup, Role::Container, label, nullptr);
    gtk_menu_attach_to_widget(GTK_MENU(popup), top, nullptr);
    gtk_widget_show_all(popup);
    // An activated item runs after the menu closes: let it, then drop the menu.
    g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                       g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, +[](gpointer w) -> gboolean {
                         gtk_widget_destroy(GTK_WIDGET(w));
                         return G_SOURCE_REMOVE;
                       }, shell, nullptr);
                     }),
                     nullptr);
    if (at) {
      int x = 0, y = 0;
      gtk_widget_translate_coordinates(GTK_WIDGET(window->view()), top, static_cast<int>(std::lround(at->x)),
                                       static_cast<int>(std::lround(at->y)), &x, &y);
      GdkRectangle rect{x, y, 1, 1};
      gtk_menu_popup_at_rect(GTK_MENU(popup), gtk_widget_get_window(top), &rect, GDK_GRAVITY_NORTH_WEST,
                             GDK_GRAVITY_NORTH_WEST, nullptr);
    } else {
      gtk_menu_popup_at_pointer(GTK_MENU(popup), nullptr);
    }
    return {};
  }

  Result<void> set_window_menu(App&, const std::string& label, const ItemPtr& menu) override {
    GtkShellWindow* window = shell_window(label);
    if (window == nullptr) return fail("window not found");
    auto& slot = accel_groups_[label];
    if (slot == nullptr) {
      // Owned by the window from here on.
      slot = gtk_accel_group_new();
      gtk_window_add_accel_group(GTK_WINDOW(window->widget()), slot);
      g_object_unref(slot);
    }
    GtkWidget* bar = gtk_menu_bar_new();
    gtk_widget_set_name(bar, "korvel-menu-bar");
    bind(menu, bar, Role::Container, label, slot);
    gtk_widget_show(bar);
    fill_over_frames(bar, menu, label, slot);
    window->set_menu_bar(bar);
    return {};
  }

 private:
  enum class Role { Entry, Container };
  struct Bound {
    ItemPtr item;
    GtkWidget* widget;
    Role role;
    std::string window;
    GtkAccelGroup* accel;
    guint key = 0;
    GdkModifierType mods = GdkModifierType(0);
  };

  GtkShellWindow* shell_window(const std::string& label) const {
    auto w = app_.window(label);
    auto* gw = dynamic_cast<GtkShellWindow*>(w.get());
    return gw == nullptr || gw->widget() == nullptr ? nullptr : gw;
  }

  // Destroying widgets edits the table.
  std::vector<Bound> snapshot() const {
    std::vector<Bound> out;
    out.reserve(bound_.size());
    for (const auto& [widget, b] : bound_) out.push_back(b);
    return out;
  }

  Bound* find(GtkWidget* widget, Role role) {
    auto it = bound_.find(widget);
    return it == bound_.end() || it->second.role != role ? nullptr : &it->second;
  }

  // Looked up by widget: a menu of many entries is built and torn down in
  // time that grows with their number, not with its square.
  void bind(const ItemPtr& item, GtkWidget* widget, Role role, const std::string& window, GtkAccelGroup* accel) {
    bound_.insert_or_assign(widget, Bound{item, widget, role, window, accel});
    g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), this);
  }

  static void on_destroy(GtkWidget* widget, gpointer self) {
    auto* backend = static_cast<GtkMenuBackend*>(self);
    backend->bound_.erase(widget);
    backend->stop_filling(widget);
  }

  void fill(GtkMenuShell* shell, const ItemPtr& container, const std::string& window, GtkAccelGroup* accel) {
    for (const auto& child : container->children) gtk_menu_shell_append(shell, entry(child, window, accel));
  }

  // A bar's entries are made and shown a batch a frame, in their order:
  // each is styled, measured, realised and mapped with a window of its own,
  // and a thousand of them in one turn hold the window for frames. (Fewer a
  // frame costs more in all: each frame lays the whole bar out again.)
  static constexpr std::size_t kEntriesPerFrame = 50;

  struct Filling {
    GtkMenuBackend* backend;
    std::vector<ItemPtr> items;  // as the menu held them when the bar was filled
    std::size_t next = 0;
    std::string window;
    GtkAccelGroup* accel;
  };

  void fill_over_frames(GtkWidget* bar, const ItemPtr& container, const std::string& window, GtkAccelGroup* accel) {
    auto filling = std::make_unique<Filling>(Filling{this, container->children, 0, window, accel});
    if (fill_batch(bar, *filling)) return;
    // The callback goes with the bar, or when the bar is filled anew.
    fillings_[bar] = gtk_widget_add_tick_callback(
        bar,
        +[](GtkWidget* widget, GdkFrameClock*, gpointer data) -> gboolean {
          auto* f = static_cast<Filling*>(data);
          if (!f->backend->fill_batch(widget, *f)) return G_SOURCE_CONTINUE;
          f->backend->fillings_.erase(widget);
          return G_SOURCE_REMOVE;
        },
        filling.release(), +[](gpointer data) { delete static_cast<Filling*>(data); });
  }

  // Adds the next batch of entries; true once every entry is in.
  bool fill_batch(GtkWidget* bar, Filling& f) {
    for (std::size_t n = 0; n < kEntriesPerFrame && f.next < f.items.size(); ++n) {
      GtkWidget* widget = entry(f.items[f.next++], f.window, f.accel);
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), widget);
      gtk_widget_show_all(widget);
    }
    return f.next == f.items.size();
  }

  void stop_filling(GtkWidget* bar) {
    auto it = fillings_.find(bar);
    if (it == fillings_.end()) return;
    gtk_widget_remove_tick_callback(bar, it->second);
    fillings_.erase(it);
  }

  GtkWidget* entry(const ItemPtr& item, const std::string& window, GtkAccelGroup* accel) {
    if (item->kind == Kind::Predefined && item->predefined.item == Predefined::Separator) {
      return gtk_separator_menu_item_new();
    }
    GtkWidget* widget = nullptr;
    if (item->kind == Kind::Check) {
      widget = gtk_check_menu_item_new_with_label("");
    } else if (item->kind == Kind::Icon) {
      widget = gtk_menu_item_new();
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
      GtkWidget* image = gtk_image_new();
      gtk_widget_set_size_request(image, kIconSize, kIconSize);
      GtkWidget* label = gtk_accel_label_new("");
      gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
      gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), widget);
      gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
      gtk_container_add(GTK_CONTAINER(widget), box);
      g_object_set_data(G_OBJECT(widget), "korvel-image", image);
      g_object_set_data(G_OBJECT(widget), "korvel-label", label);
    } else {
      widget = gtk_menu_item_new_with_label("");
    }
    gtk_widget_set_name(widget, item->id.c_str());
    bind(item, widget, Role::Entry, window, accel);
    if (item->kind == Kind::Submenu) {
      GtkWidget* sub = gtk_menu_new();
      fill(GTK_MENU_SHELL(sub), item, window, accel);
      bind(item, sub, Role::Container, window, accel);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
    } else {
      g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
    }
    refresh(*find(widget, Role::Entry));
    return widget;
  }

  GtkAccelLabel* accel_label(GtkWidget* widget) const {
    if (auto* label = g_object_get_data(G_OBJECT(widget), "korvel-label")) return GTK_ACCEL_LABEL(label);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
    return child != nullptr && GTK_IS_ACCEL_LABEL(child) ? GTK_ACCEL_LABEL(child) : nullptr;
  }

  // Brings one widget in line with its item.
  void refresh(Bound& b) {
    const Item& item = *b.item;
    GtkWidget* widget = b.widget;
    GtkAccelLabel* label = accel_label(widget);
    if (label != nullptr) gtk_label_set_text(GTK_LABEL(label), cut_short(item.text, kShownTextCharacters).c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    if (item.kind == Kind::Check && GTK_IS_CHECK_MENU_ITEM(widget)) {
      // Setting the state activates the item; that is no choice of the user's.
      g_signal_handlers_block_by_func(widget, reinterpret_cast<gpointer>(on_activate), this);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
      g_signal_handlers_unblock_by_func(widget, reinterpret_cast<gpointer>(on_activate), this);
    }
    show_icon(b);
    if (b.accel != nullptr && b.key != 0) {
      gtk_widget_remove_accelerator(widget, b.accel, b.key, b.mods);
      b.key = 0;
    }
    const char* shortcut = item.toolkit_accel ? item.toolkit_accel->c_str()
                           : item.kind == Kind::Predefined ? predefined_shortcut(item.predefined.item)
                                                           : nullptr;
    guint key = 0;
    GdkModifierType mods = GdkModifierType(0);
    if (shortcut != nullptr) gtk_accelerator_parse(shortcut, &key, &mods);
    if (label != nullptr) gtk_accel_label_set_accel(label, key, mods);
    // Only the page's own shortcuts act through the menu bar.
    if (b.accel != nullptr && key != 0 && item.toolkit_accel) {
      gtk_widget_add_accelerator(widget, "activate", b.accel, key, mods, GTK_ACCEL_VISIBLE);
      b.key = key;
      b.mods = mods;
    }
  }

  // The icon shows once it is made; until then the item keeps its place.
  void show_icon(const Bound& b) {
    auto* image = g_object_get_data(G_OBJECT(b.widget), "korvel-image");
    if (image == nullptr) return;
    const auto& icon = b.item->icon;
    gtk_image_set_from_pixbuf(GTK_IMAGE(image), icon ? icons_.find(icon, kIconSize) : nullptr);
  }

  void icon_ready(const IconCache::Image& image) {
    for (const auto& [widget, b] : bound_) {
      if (b.role == Role::Entry && b.item->icon == image) show_icon(b);
    }
  }

  static void on_activate(GtkMenuItem* widget, gpointer self) {
    auto* backend = static_cast<GtkMenuBackend*>(self);
    Bound* b = backend->find(GTK_WIDGET(widget), Role::Entry);
    if (b == nullptr) return;
    ItemPtr item = b->item;
    std::string window = b->window;
    if (item->kind == Kind::Predefined) {
      backend->perform(*item, window);
      return;
    }
    std::optional<bool> checked;
    if (GTK_IS_CHECK_MENU_ITEM(widget)) checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)) != FALSE;
    if (backend->facility_ != nullptr) menu::activated(*backend->facility_, backend->app_, item, checked);
  }

  void perform(const Item& item, const std::string& label) {
    GtkShellWindow* window = shell_window(label);
    auto edit = [&](const char* command) {
      if (window != nullptr && window->view() != nullptr) {
        webkit_web_view_execute_editing_command(window->view(), command);
      }
    };
    switch (item.predefined.item) {
      case Predefined::Copy: return edit(WEBKIT_EDITING_COMMAND_COPY);
      case Predefined::Cut: return edit(WEBKIT_EDITING_COMMAND_CUT);
      case Predefined::Paste: return edit(WEBKIT_EDITING_COMMAND_PASTE);
      case Predefined::SelectAll: return edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
      case Predefined::Undo: return edit(WEBKIT_EDITING_COMMAND_UNDO);
      case Predefined::Redo: return edit(WEBKIT_EDITING_COMMAND_REDO);
      // Quitting ends the application without asking its windows to close.
      case Predefined::Quit: return app_.exit(0);
      case Predefined::Separator: return;
      default: break;
    }
    if (window == nullptr) return;
    GtkWindow* top = GTK_WINDOW(window->widget());
    switch (item.predefined.item) {
      case Predefined::Minimize: gtk_window_iconify(top); break;
      case Predefined::Maximize: (void)window->toggle_maximize(); break;
      case Predefined::Fullscreen:
        if (window->is_fullscreen().value_or(false)) {
          gtk_window_unfullscreen(top);
        } else {
          gtk_window_fullscreen(top);
        }
        break;
      case Predefined::Hide: gtk_widget_hide(GTK_WIDGET(top)); break;
      case Predefined::CloseWindow: gtk_window_close(top); break;
      case Predefined::About: about(top, item.predefined.about); break;
      default: break;
    }
  }

  void about(GtkWindow* parent, const nlohmann::json& options) {
    auto text = [&](const char* key, const std::string& fallback) {
      return options.is_object() && options.contains(key) && options[key].is_string() ? options[key].get<std::string>()
                                                                                    : fallback;
    };
    const Context& ctx = app_.context();
    GtkWidget* dialog = gtk_about_dialog_new();
    GtkAboutDialog* a = GTK_ABOUT_DIALOG(dialog);
    gtk_about_dialog_set_program_name(a, text("name", ctx.product_name).c_str());
    gtk_about_dialog_set_version(a, text("version", ctx.version).c_str());
    std::string comments = text("comments", ctx.package.description);
    if (!comments.empty()) gtk_about_dialog_set_comments(a, comments.c_str());
    std::string copyright = text("copyright", "");
    if (!copyright.empty()) gtk_about_dialog_set_copyright(a, copyright.c_str());
    std::string website = text("website", "");
    if (!website.empty()) gtk_about_dialog_set_website(a, website.c_str());
    gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
  }

  GtkApp& app_;
  IconCache icons_;
  Plugin* facility_ = nullptr;
  std::unordered_map<GtkWidget*, Bound> bound_;
  std::unordered_map<GtkWidget*, guint> fillings_;  // bars still being filled, and their tick callbacks
  std::map<std::string, GtkAccelGroup*> accel_groups_;
};

}  // namespace

std::unique_ptr<Plugin> menu_facility(GtkApp& app) {
  auto backend = std::make_shared<GtkMenuBackend>(app);
  auto plugin = menu::facility(backend);
  backend->attach(plugin.get());
  return plugin;
}

}  // namespace korvel_shell::gtk
