#pragma once

// Menus the page builds and shows: menus, submenus and items live in the
// resource table under their ids; a backend turns them into native menu bars
// and context menus and reports activations back. The command handling and
// the tree live here, toolkit free; the backend only draws.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvel/shell/app.hpp"
#include "korvel/shell/plugin.hpp"
#include "korvel/shell/plugins.hpp"
#include "korvel/shell/resources.hpp"

namespace korvel_shell::menu {

enum class Kind { Menu, Submenu, MenuItem, Predefined, Check, Icon };

std::optional<Kind> parse_kind(std::string_view name);
std::string_view kind_name(Kind kind);

// The predefined items this platform can carry out. The page names them as
// text ("Copy") or as an object with one key ({"About": {...}}).
enum class Predefined {
  Separator,
  Copy,
  Cut,
  Paste,
  SelectAll,
  Undo,
  Redo,
  Minimize,
  Maximize,
  Fullscreen,
  Hide,
  CloseWindow,
  Quit,
  About,
};

struct PredefinedSpec {
  Predefined item = Predefined::Separator;
  // The options of "About" (name, version, comments, ...), else null.
  nlohmann::json about;
};

Result<PredefinedSpec> parse_predefined(const nlohmann::json& value);
std::string default_text(Predefined item);

// "CmdOrCtrl+Shift+N" -> "<Control><Shift>n": the toolkit's accelerator
// notation. There is no command key here, so "Cmd" and its spellings map to
// Control, as the same shortcut means on this platform.
Result<std::string> toolkit_accelerator(std::string_view accelerator);

// How deep submenus nest below a menu: a menu's own submenus are the first
// level. Every walk of a menu (and its destruction) goes this deep.
inline constexpr std::size_t kMaxMenuDepth = 32;
// How many entries a menu holds, its submenus' entries included and an item
// counted at every place it stands: what the toolkit builds to show it.
// The toolkit builds and lays out every entry on the loop when the menu is
// shown: 1000 is what fits its budget of about 50 ms.
inline constexpr std::size_t kMaxMenuEntries = 1000;

// One menu, submenu or item. Owned by the resource table while the page
// holds it, and by every menu and menu bar that contains it.
struct Item : Resource {
  Item() = default;
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;
  ~Item() override;

  Kind kind = Kind::MenuItem;
  ResourceId rid = 0;
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;      // as the page gave it
  std::optional<std::string> toolkit_accel;    // its toolkit form
  bool checked = false;
  std::shared_ptr<const plugins::RgbaImage> icon;  // the image's own pixels, not a copy
  PredefinedSpec predefined;
  std::vector<std::shared_ptr<Item>> children;  // Menu and Submenu only
  // The containers that hold this item, once per place: kept by the
  // facility so that a change can be checked against every menu above.
  std::vector<Item*> parents;

  [[nodiscard]] bool is_container() const { return kind == Kind::Menu || kind == Kind::Submenu; }
};

using ItemPtr = std::shared_ptr<Item>;

// Where a popup opens: logical pixels from the top-left of the window's
// content; nothing means at the pointer.
struct PopupPosition {
  double x = 0;
  double y = 0;
};

// What the toolkit does with the tree. Every call comes on the event-loop
// thread.
class Backend {
 public:
  virtual ~Backend() = default;
  // Text, enabled, checked, accelerator or icon of `item` changed.
  virtual void item_changed(const ItemPtr& item) = 0;
  // The children of `item` (a Menu or Submenu) changed.
  virtual void children_changed(const ItemPtr& item) = 0;
  virtual Result<void> popup(App& app, const ItemPtr& menu, const std::string& window,
                             std::optional<PopupPosition> at) = 0;
  // Shows `menu` as the menu bar of `window`; nothing removes it.
  virtual Result<void> set_window_menu(App& app, const std::string& window, const ItemPtr& menu) = 0;
};

// The "menu" facility.
std::unique_ptr<Plugin> facility(std::shared_ptr<Backend> backend);

// Called by the backend when the user activates `item`. For a check item
// `checked` is its new state.
void activated(Plugin& facility, App& app, const ItemPtr& item, std::optional<bool> checked);

// The event the page receives when one of its items is activated; the
// payload is the item's id.
inline constexpr std::string_view kMenuEvent = "menu-event";

}  // namespace korvel_shell::menu
