/*
 * Serves the page's menu commands. It builds menus, submenus and items from JSON options, enters
 * each in the app's resource table under a numeric id, and edits them in place as the page calls
 * commands on those ids. handle picks the command, target resolves the item, and on_item checks
 * the item's kind before changing fields and telling the backend which item or child list changed.
 * Items form a graph, not a tree: one item may stand in several menus, so each keeps raw pointers
 * to its parents, and every addition is checked for cycles, nesting depth and entry count before
 * it stays. Items made during a call that then fails are closed again, and a picked item flows
 * back through activated, which emits an event carrying the item's id.
 */
#include "menu.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "args.hpp"
#include "image_resource.hpp"
#include "korvel/shell/limits.hpp"

namespace korvel_shell::menu {
namespace {

using J = ReplyValue;

// The page's names for item kinds. parse_kind and kind_name scan this table in opposite
// directions, so each name and each kind should appear here once.
constexpr std::array<std::pair<std::string_view, Kind>, 6> kKinds = {{
    {"Menu", Kind::Menu},
    {"Submenu", Kind::Submenu},
    {"MenuItem", Kind::MenuItem},
    {"Predefined", Kind::Predefined},
    {"Check", Kind::Check},
    {"Icon", Kind::Icon},
}};

// One predefined item: the name the page sends, the item it stands for, and the text it shows
// unless the options give their own. Separator shows no text.
struct PredefinedName {
  std::string_view name;
  Predefined item;
  std::string_view text;
};

constexpr std::array<PredefinedName, 14> kPredefined = {{
    {"Separator", Predefined::Separator, ""},
    {"Copy", Predefined::Copy, "Copy"},
    {"Cut", Predefined::Cut, "Cut"},
    {"Paste", Predefined::Paste, "Paste"},
    {"SelectAll", Predefined::SelectAll, "Select All"},
    {"Undo", Predefined::Undo, "Undo"},
    {"Redo", Predefined::Redo, "Redo"},
    {"Minimize", Predefined::Minimize, "Minimize"},
    {"Maximize", Predefined::Maximize, "Maximize"},
    {"Fullscreen", Predefined::Fullscreen, "Toggle Full Screen"},
    {"Hide", Predefined::Hide, "Hide"},
    {"CloseWindow", Predefined::CloseWindow, "Close Window"},
    {"Quit", Predefined::Quit, "Quit"},
    {"About", Predefined::About, "About"},
}};

// Items of other desktops: they act on the whole application's windows or on
// system services, which this desktop leaves to its own shell.
constexpr std::array<std::string_view, 5> kOtherPlatforms = {"HideOthers", "ShowAll", "Services",
                                                             "BringAllToFront", "Window"};

// ASCII lower-casing for accelerator parts. Each byte goes through unsigned char because tolower
// on a negative char value is undefined.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string invalid_rid(std::uint64_t rid) { return "resource id " + std::to_string(rid) + " is invalid"; }

// Builds the error for a command that the item's kind does not take; for example,
// not_for("set_icon", Kind::Check) gives "`set_icon` is not available on a Check".
std::string not_for(std::string_view command, Kind kind) {
  std::string text(1, '`');
  text += command;
  text += "` is not available on a ";
  text += kind_name(kind);
  return text;
}

// The [rid, kind] pair the page uses to name an item in later calls; existing reads this pair
// back.
J handle_of(const ItemPtr& item) { return J::array({item->rid, kind_name(item->kind)}); }

// The first item below `root` with this id, depth first in menu order.
ItemPtr find_by_id(const ItemPtr& root, std::string_view id) {
  // Each level remembers where it stopped; no recursion.
  std::vector<std::pair<const Item*, std::size_t>> stack{{root.get(), 0}};
  while (!stack.empty()) {
    auto& [container, next] = stack.back();
    if (next == container->children.size()) {
      stack.pop_back();
      continue;
    }
    // The child is read and `next` advanced before any push. emplace_back may move the stack's
    // storage, and the parent's frame must already point past this child when the walk returns to
    // it.
    const ItemPtr& c = container->children[next++];
    if (c->id == id) return c;
    // A container is pushed after its own id is checked, so it is matched before anything inside
    // it, and earlier siblings' subtrees come before later siblings.
    if (c->is_container()) stack.emplace_back(c.get(), 0);
  }
  return nullptr;
}

// `item` and every container above it, each once.
std::unordered_set<const Item*> with_ancestors(const Item& item) {
  // The set is seeded with the item itself, so a menu counts as above itself and may_contain
  // refuses to put a menu into its own children.
  std::unordered_set<const Item*> seen{&item};
  std::vector<const Item*> todo{&item};
  while (!todo.empty()) {
    const Item* i = todo.back();
    todo.pop_back();
    // The set keeps shared ancestors from being walked twice: a submenu held by two menus that sit
    // under one bar yields that bar once.
    for (const Item* p : i->parents)
      if (seen.insert(p).second) todo.push_back(p);
  }
  return seen;
}

// parents has one entry per place the child stands, so a child appended twice to one menu is
// listed twice.
void link(Item& parent, const ItemPtr& child) { child->parents.push_back(&parent); }

// Removes only one occurrence, matching the removal of a single child slot.
void unlink(const Item& parent, Item& child) {
  auto it = std::find(child.parents.begin(), child.parents.end(), &parent);
  if (it != child.parents.end()) child.parents.erase(it);
}

std::string too_deep() { return "submenus nest at most " + std::to_string(kMaxMenuDepth) + " levels deep"; }
std::string too_many() {
  return "a menu holds at most " + std::to_string(kMaxMenuEntries) + " entries, those of its submenus included";
}

// Whether the page gave `items` as one entry (a [rid, kind] handle or an
// options object) rather than a list of them.
bool is_one_entry(const nlohmann::json& items) {
  // A list of exactly a number then a string is taken as a handle. A list of two handles, such as
  // [[1,"Check"],[2,"Icon"]], is not one entry, because its first element is an array.
  bool handle = items.is_array() && items.size() == 2 && items[0].is_number() && items[1].is_string();
  return handle || items.is_object();
}

// Whether these options make a menu or submenu (see `entry`).
bool makes_container(const nlohmann::json& options) {
  // Decided the same way entry picks a kind. An explicit kind string wins, and an unknown kind
  // counts as no container; otherwise an "items" key makes a submenu.
  auto kind = options.find("kind");
  if (kind != options.end() && kind->is_string()) {
    auto k = parse_kind(kind->get<std::string>());
    return k == Kind::Menu || k == Kind::Submenu;
  }
  return options.contains("items");
}

// The entries and submenu levels that `items` makes, counted from the
// message before any of them is built, so that a menu past its bounds costs
// the reading of it and not the building of what would be thrown away. An
// item given by its handle counts once and at no depth: this is at most
// what the built menu counts, which is checked in full once it stands.
Result<void> within_bounds_before_building(const nlohmann::json& items) {
  // This count is shared across all levels, so the bound applies to the whole message, not to each
  // list.
  std::size_t entries = 0;
  // Lists of entries still to count, each with the levels above it.
  std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&items, 0}};
  while (!todo.empty()) {
    auto [list, levels] = todo.back();
    todo.pop_back();
    auto count = [&](const nlohmann::json& e) -> Result<void> {
      // Every entry counts, container or not. With a bound of N, the N+1st entry fails at once,
      // before the rest is read.
      if (++entries > kMaxMenuEntries) return fail(too_many());
      if (!e.is_object() || !makes_container(e)) return {};
      auto below = e.find("items");
      if (below == e.end()) return {};
      // levels is how many submenus enclose this list. For [{"text":"A","items":[{"text":"B"}]}],
      // the outer list at 0 counts one entry and queues the inner list at 1, which counts a second
      // entry.
      if (levels + 1 > kMaxMenuDepth) return fail(too_deep());
      todo.emplace_back(&*below, levels + 1);
      return {};
    };
    // Values that are neither one entry nor an array count nothing here; entries_of rejects them
    // once building starts.
    if (is_one_entry(*list)) {
      if (auto ok = count(*list); !ok) return ok;
    } else if (list->is_array()) {
      for (const auto& e : *list)
        if (auto ok = count(e); !ok) return ok;
    }
  }
  return {};
}

// Whether every menu that holds one of `changed` (or is one) stays within
// kMaxMenuDepth and kMaxMenuEntries. Each item's extent is worked out once,
// however many menus share it, and without recursion.
Result<void> within_bounds(const std::vector<const Item*>& changed) {
  // Entries and depth are capped one past their bounds, so sums over shared submenus cannot
  // overflow and any capped value still fails the check.
  struct Extent {
    std::size_t entries = 0;  // at most kMaxMenuEntries + 1
    std::size_t depth = 0;    // submenu levels below, at most kMaxMenuDepth + 1
  };
  // Only items with no parents are walked as roots. Through its ancestors, a changed item reaches
  // every top-level menu that shows it.
  std::vector<const Item*> roots;
  std::unordered_set<const Item*> listed;
  for (const Item* c : changed) {
    for (const Item* a : with_ancestors(*c))
      if (a->parents.empty() && listed.insert(a).second) roots.push_back(a);
  }
  std::unordered_map<const Item*, Extent> extent;
  for (const Item* root : roots) {
    // Each frame holds an item and the index of its next child, so an item is finished only after
    // each of its container children has an entry in extent.
    std::vector<std::pair<const Item*, std::size_t>> stack{{root, 0}};
    while (!stack.empty()) {
      auto& [item, next] = stack.back();
      if (next < item->children.size()) {
        const Item* c = item->children[next++].get();
        // A container already in extent, reached again through another parent, is reused rather
        // than walked again.
        if (c->is_container() && !extent.contains(c)) {
          // Containers form no cycle, so the walk ends; and it goes no
          // deeper than the bound allows before stopping.
          if (stack.size() > kMaxMenuDepth) return fail(too_deep());
          stack.emplace_back(c, 0);
        }
        continue;
      }
      // Post-order step: the extent of every child container is known here. Each child adds itself
      // plus what it holds; for example, items [a, S], where S holds [b, c], give S {2, 0} and the
      // parent {1 + 1 + 2 = 4, 1}.
      Extent e;
      for (const auto& c : item->children) {
        Extent below = c->is_container() ? extent.at(c.get()) : Extent{};
        e.entries = std::min(e.entries + 1 + below.entries, kMaxMenuEntries + 1);
        if (c->is_container()) e.depth = std::max(e.depth, below.depth + 1);
      }
      if (e.depth > kMaxMenuDepth) return fail(too_deep());
      if (e.entries > kMaxMenuEntries) return fail(too_many());
      // Stored before the pop, so the parent frame can read it with at() when that frame finishes.
      extent.emplace(item, e);
      stack.pop_back();
    }
  }
  return {};
}

class MenuFacility final : public Plugin {
 public:
  explicit MenuFacility(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
  std::string_view name() const override { return "menu"; }

  // Returns false for commands outside this facility. For every command it knows, it answers the
  // reply itself and returns true, sending any error as a rejection.
  bool handle(App& app, std::string_view cmd, CommandCall& call) override {
    std::string command(cmd);
    auto& reply = *call.reply;
    // Items made for a call that then fails are of no use to anyone: the
    // page never learns their ids.
    std::vector<ResourceId> created;
    // While creating_ points at this list, build appends each new rid to it. The nested items of a
    // submenu are recorded too, since each of them also goes through build.
    creating_ = &created;
    // Clears creating_ on every exit, including an exception, so no later build writes into this
    // call's finished local vector.
    struct Reset {
      std::vector<ResourceId>*& creating;
      ~Reset() { creating = nullptr; }
    } reset{creating_};
    auto done = [&](Result<J> r) {
      creating_ = nullptr;
      if (!r) {
        // Closing drops the table's hold on each item made here, nested ones included, since the
        // page will never learn their ids.
        for (ResourceId rid : created) app.resources().close(rid);
        return reply.reject(r.error().message);
      }
      reply.resolve(std::move(*r));
    };
    // These names are recognised only to answer with a clear rejection.
    if (cmd == "set_as_windows_menu_for_nsapp" || cmd == "set_as_help_menu_for_nsapp") {
      done(fail("`" + command + "` is not supported on this platform"));
      return true;
    }
    if (cmd == "new") return done(create(app, call.args)), true;
    if (cmd == "create_default") return done(create_default(app)), true;
    // Commands that act on an existing item named by "rid"; any other name is not this facility's.
    static const std::array<std::string_view, 18> kOnItem = {
        "append", "prepend", "insert",      "remove",      "remove_at",       "items",
        "get",    "popup",   "set_as_app_menu", "set_as_window_menu", "text", "set_text",
        "is_enabled", "set_enabled", "set_accelerator", "is_checked", "set_checked", "set_icon"};
    if (std::find(kOnItem.begin(), kOnItem.end(), cmd) == kOnItem.end()) return false;
    auto item = target(app, call.args, command);
    if (!item) return done(std::unexpected(item.error())), true;
    done(on_item(app, call, command, *item));
    return true;
  }

  // Called when an item is picked. For a Check item, the reported state is stored and pushed to
  // the backend before the event fires; the event carries only the item's id.
  void activated(App& app, const ItemPtr& item, std::optional<bool> checked) {
    if (item->kind == Kind::Check && checked && *checked != item->checked) {
      item->checked = *checked;
      // The same item may stand in several menus: keep them all in step.
      backend_->item_changed(item);
    }
    (void)app.emit(kMenuEvent, J(item->id));
  }

 private:
  // The item named by the call's "rid", checked against its "kind" when the
  // page gives one.
  Result<ItemPtr> target(App& app, const nlohmann::json& a, const std::string& command) {
    // The range given here refuses ids above 0xffffffff, so the cast below keeps the value.
    auto rid = args::uint(a, command, "rid", 0xffffffffu);
    if (!rid) return std::unexpected(rid.error());
    auto item = app.resources().get_as<Item>(static_cast<ResourceId>(*rid));
    if (!item) return fail(invalid_rid(*rid));
    auto kind = args::opt_string(a, command, "kind");
    if (!kind) return std::unexpected(kind.error());
    // The kind is optional, but when given it must match exactly: [5, "Submenu"] naming a Check
    // fails with "resource id 5 is a Check, not a Submenu".
    if (*kind) {
      auto k = parse_kind(**kind);
      if (!k) return fail("unknown menu item kind `" + **kind + "`");
      if (*k != item->kind) {
        return fail("resource id " + std::to_string(*rid) + " is a " + std::string(kind_name(item->kind)) +
                    ", not a " + std::string(kind_name(*k)));
      }
    }
    return item;
  }

  Result<J> on_item(App& app, CommandCall& call, const std::string& command, const ItemPtr& item) {
    const auto& a = call.args;
    // Steps run in order. Bounds are estimated from the message, then entries are built, checked
    // for cycles, spliced in and measured in full. Parents are linked only after that, so a
    // failure leaves every item's parents unchanged.
    if (command == "append" || command == "prepend" || command == "insert") {
      if (!item->is_container()) return fail(not_for(command, item->kind));
      if (const auto* items = args::find(a, "items"); items != nullptr) {
        if (auto ok = within_bounds_before_building(*items); !ok) return std::unexpected(ok.error());
      }
      auto entries = entries_of(app, a, command, "items");
      if (!entries) return std::unexpected(entries.error());
      // append adds at the end and prepend at 0. insert clamps its position to the end, so
      // position 99 on a three-item menu appends.
      std::size_t at = command == "prepend" ? 0 : item->children.size();
      if (command == "insert") {
        auto position = args::uint(a, command, "position");
        if (!position) return std::unexpected(position.error());
        at = std::min<std::uint64_t>(*position, item->children.size());
      }
      // Taken before the splice, from parents only, so each new entry is compared against this
      // menu and every menu above it.
      auto above = with_ancestors(*item);
      for (const auto& e : *entries)
        if (auto ok = may_contain(above, e); !ok) return std::unexpected(ok.error());
      auto first = item->children.insert(item->children.begin() + static_cast<std::ptrdiff_t>(at), entries->begin(),
                                         entries->end());
      // The new children are in place but not yet linked. That is enough, because within_bounds
      // walks down through children from the roots above item.
      if (auto ok = within_bounds({item.get()}); !ok) {
        // Erasing the same range restores the list. The built entries themselves are closed by
        // done when the error comes back.
        item->children.erase(first, first + static_cast<std::ptrdiff_t>(entries->size()));
        return std::unexpected(ok.error());
      }
      for (const auto& e : *entries) link(*item, e);
      // The backend hears of the new list only once it has passed every check.
      backend_->children_changed(item);
      return J(nullptr);
    }
    if (command == "remove") {
      if (!item->is_container()) return fail(not_for(command, item->kind));
      // The child must be given as a [rid, kind] handle; option objects are not accepted here.
      const nlohmann::json* handle = args::find(a, "item");
      if (handle == nullptr) return fail(args::missing(command, "item"));
      auto child = existing(app, *handle, command, "item");
      if (!child) return std::unexpected(child.error());
      // Only the first occurrence is removed if the same item stands here more than once.
      auto it = std::find(item->children.begin(), item->children.end(), *child);
      if (it == item->children.end()) return fail("the item is not in this menu");
      unlink(*item, **it);
      item->children.erase(it);
      backend_->children_changed(item);
      return J(nullptr);
    }
    if (command == "remove_at") {
      if (!item->is_container()) return fail(not_for(command, item->kind));
      auto position = args::uint(a, command, "position");
      if (!position) return std::unexpected(position.error());
      // An index past the end removes nothing and answers null rather than failing.
      if (*position >= item->children.size()) return J(nullptr);
      ItemPtr removed = item->children[*position];
      unlink(*item, *removed);
      item->children.erase(item->children.begin() + static_cast<std::ptrdiff_t>(*position));
      backend_->children_changed(item);
      // The page may have closed the removed item's rid; held gives the item a live rid again
      // before its handle is returned.
      return handle_of(held(app, removed));
    }
    if (command == "items") {
      if (!item->is_container()) return fail(not_for(command, item->kind));
      J out = J::array();
      for (const auto& c : item->children) {
        held(app, c);
        // Each entry is [rid, kind, id], one field more than a handle.
        out.push_back(J::array({c->rid, kind_name(c->kind), c->id}));
      }
      return out;
    }
    if (command == "get") {
      if (!item->is_container()) return fail(not_for(command, item->kind));
      auto id = args::string(a, command, "id");
      if (!id) return std::unexpected(id.error());
      // Searches every level below this item and takes the first match in menu order; the answer
      // is null when no item has that id.
      auto found = find_by_id(item, *id);
      return found ? handle_of(held(app, found)) : J(nullptr);
    }
    if (command == "popup") {
      if (!item->is_container()) return fail(not_for(command, item->kind));
      // The window defaults to the one the call came from; with no "at", no position is passed to
      // the backend.
      auto window = window_label(a, command, call.origin);
      if (!window) return std::unexpected(window.error());
      auto at = position(a, command);
      if (!at) return std::unexpected(at.error());
      if (auto r = backend_->popup(app, item, *window, *at); !r) return std::unexpected(r.error());
      return J(nullptr);
    }
    if (command == "set_as_window_menu" || command == "set_as_app_menu") {
      // Only a whole Menu can serve as a window's or the application's menu; submenus are refused.
      if (item->kind != Kind::Menu) return fail(not_for(command, item->kind));
      if (command == "set_as_app_menu") return set_app_menu(app, item);
      auto window = window_label(a, command, call.origin);
      if (!window) return std::unexpected(window.error());
      return set_window_menu(app, *window, item);
    }
    if (command == "text" || command == "set_text") {
      // Separators are Predefined items without text; other predefined items may be renamed.
      if (item->kind == Kind::Menu || is_separator(*item)) return fail(not_for(command, item->kind));
      if (command == "text") return J(item->text);
      auto text = args::string(a, command, "text");
      if (!text) return std::unexpected(text.error());
      // The same byte bound that build applies to new items.
      if (text->size() > limits::kMaxTextBytes) {
        return fail(limits::text_too_long(command, "text", text->size(), limits::kMaxTextBytes));
      }
      item->text = *text;
      backend_->item_changed(item);
      return J(nullptr);
    }
    if (command == "is_enabled" || command == "set_enabled") {
      // Menus and all predefined items refuse both reading and setting the enabled state.
      if (item->kind == Kind::Menu || item->kind == Kind::Predefined) return fail(not_for(command, item->kind));
      if (command == "is_enabled") return J(item->enabled);
      auto enabled = bool_arg(a, command, "enabled");
      if (!enabled) return std::unexpected(enabled.error());
      item->enabled = *enabled;
      backend_->item_changed(item);
      return J(nullptr);
    }
    if (command == "is_checked" || command == "set_checked") {
      if (item->kind != Kind::Check) return fail(not_for(command, item->kind));
      if (command == "is_checked") return J(item->checked);
      auto checked = bool_arg(a, command, "checked");
      if (!checked) return std::unexpected(checked.error());
      // Sets the state without emitting a menu event; only activated emits.
      item->checked = *checked;
      backend_->item_changed(item);
      return J(nullptr);
    }
    if (command == "set_accelerator") {
      if (item->kind != Kind::MenuItem && item->kind != Kind::Check && item->kind != Kind::Icon) {
        return fail(not_for(command, item->kind));
      }
      // A missing accelerator clears the current one rather than failing.
      if (auto r = set_accelerator(*item, args::find(a, "accelerator"), command); !r) return std::unexpected(r.error());
      backend_->item_changed(item);
      return J(nullptr);
    }
    // set_icon
    if (item->kind != Kind::Icon) return fail(not_for(command, item->kind));
    // A missing icon clears it, because icon_arg answers null when no value is given.
    auto icon = icon_arg(app, args::find(a, "icon"), command);
    if (!icon) return std::unexpected(icon.error());
    item->icon = std::move(*icon);
    backend_->item_changed(item);
    return J(nullptr);
  }

  // A separator is a Predefined item whose spec says Separator; no other kind can be one.
  static bool is_separator(const Item& item) {
    return item.kind == Kind::Predefined && item.predefined.item == Predefined::Separator;
  }

  static Result<bool> bool_arg(const nlohmann::json& a, std::string_view command, std::string_view key) {
    const auto* v = args::find(a, key);
    if (v == nullptr) return fail(args::missing(command, key));
    if (!v->is_boolean()) return fail(args::wrong_type(command, key, "a boolean"));
    return v->get<bool>();
  }

  static Result<std::string> window_label(const nlohmann::json& a, std::string_view command,
                                          const CallOrigin& origin) {
    auto w = args::opt_string(a, command, "window");
    if (!w) return std::unexpected(w.error());
    // An explicit "window" wins; when it is absent, the caller's own window label is used.
    return w->value_or(origin.window_label);
  }

  static Result<std::optional<PopupPosition>> position(const nlohmann::json& a, std::string_view command) {
    const auto* at = args::find(a, "at");
    if (at == nullptr) return std::optional<PopupPosition>();
    // Logical pixels within the window; far more than any screen has, and
    // far from where the toolkit's integers end.
    constexpr double kFar = 1 << 24;
    auto x = args::number_in(*at, command, "x", -kFar, kFar);
    auto y = args::number_in(*at, command, "y", -kFar, kFar);
    // Both coordinates are required and bounded; a failure in either gives one message that names
    // the whole range.
    if (!at->is_object() || !x || !y) {
      return fail(args::wrong_type(command, "at", "a position {x, y} from -16777216 to 16777216"));
    }
    return std::optional<PopupPosition>(PopupPosition{*x, *y});
  }

  // A menu may hold submenus and items, never a whole menu, and never
  // itself at any depth: `above` is the menu and everything that holds it.
  static Result<void> may_contain(const std::unordered_set<const Item*>& above, const ItemPtr& child) {
    if (child->kind == Kind::Menu) return fail("a Menu cannot be put inside another menu; use a Submenu");
    if (above.contains(child.get())) return fail("a menu cannot contain itself");
    return {};
  }

  // Keeps `item` reachable by its id: an item the page closed gets a new one
  // when the facility hands it out again.
  static const ItemPtr& held(App& app, const ItemPtr& item) {
    // The table's entry for item->rid is compared with the item itself. A rid the page closed, or
    // one that now holds something else, is replaced by a fresh rid, which is written back to the
    // item.
    if (app.resources().get(item->rid) != item) item->rid = app.resources().add(item);
    return item;
  }

  Result<ItemPtr> existing(App& app, const nlohmann::json& handle, std::string_view command, std::string_view key) {
    // Stricter than target: the rid must be an unsigned JSON number, and the kind is required.
    if (!handle.is_array() || handle.size() != 2 || !handle[0].is_number_unsigned() || !handle[1].is_string()) {
      return fail(args::wrong_type(command, key, "a menu item as [rid, kind] or its options"));
    }
    auto rid = handle[0].get<std::uint64_t>();
    // Ids above 0xffffffff are refused before the cast, just as target refuses them through its
    // range.
    auto item = rid > 0xffffffffu ? nullptr : app.resources().get_as<Item>(static_cast<ResourceId>(rid));
    if (!item) return fail(invalid_rid(rid));
    auto kind = parse_kind(handle[1].get<std::string>());
    // An unknown kind name fails the same way as a mismatched one and echoes the name the page
    // sent.
    if (!kind || *kind != item->kind) {
      return fail("resource id " + std::to_string(rid) + " is a " + std::string(kind_name(item->kind)) + ", not a " +
                  handle[1].get<std::string>());
    }
    return item;
  }

  // The items of "items": one [rid, kind] handle, or a list of handles and
  // option objects (each option object makes a new item).
  Result<std::vector<ItemPtr>> entries_of(App& app, const nlohmann::json& a, std::string_view command,
                                          std::string_view key) {
    const auto* v = args::find(a, key);
    if (v == nullptr) return fail(args::missing(command, key));
    std::vector<ItemPtr> out;
    // A single handle or options object is taken as a list of one.
    if (is_one_entry(*v)) {
      auto one = entry(app, *v, command, key);
      if (!one) return std::unexpected(one.error());
      out.push_back(std::move(*one));
      return out;
    }
    if (!v->is_array()) return fail(args::wrong_type(command, key, "a list of menu items"));
    // Stops at the first bad entry. Items built before it are already in the table, and done
    // closes them.
    for (const auto& e : *v) {
      auto one = entry(app, e, command, key);
      if (!one) return std::unexpected(one.error());
      out.push_back(std::move(*one));
    }
    return out;
  }

  Result<ItemPtr> entry(App& app, const nlohmann::json& e, std::string_view command, std::string_view key) {
    // Anything that is not an object must be a handle to an existing item.
    if (!e.is_object()) return existing(app, e, command, key);
    // Without a kind string, the first key found in this order chooses the kind: items, item,
    // checked, icon; none of them gives a MenuItem. So {"text":"Save","checked":true} is a Check,
    // and {"items":[],"checked":true} is a Submenu. A "kind" that is not a string is passed over,
    // as if absent.
    Kind kind = Kind::MenuItem;
    if (e.contains("kind") && e["kind"].is_string()) {
      auto k = parse_kind(e["kind"].get<std::string>());
      if (!k) return fail("unknown menu item kind `" + e["kind"].get<std::string>() + "`");
      kind = *k;
    } else if (e.contains("items")) {
      kind = Kind::Submenu;
    } else if (e.contains("item")) {
      kind = Kind::Predefined;
    } else if (e.contains("checked")) {
      kind = Kind::Check;
    } else if (e.contains("icon")) {
      kind = Kind::Icon;
    }
    return build(app, kind, e);
  }

  Result<J> create(App& app, const nlohmann::json& a) {
    // The call's own "kind" is required and decides the kind; unlike entry, nothing is inferred
    // from the options.
    auto kind_text = args::string(a, "new", "kind");
    if (!kind_text) return std::unexpected(kind_text.error());
    auto kind = parse_kind(*kind_text);
    if (!kind) return fail("unknown menu item kind `" + *kind_text + "`");
    const auto* options = args::find(a, "options");
    if (options != nullptr && !options->is_object()) return fail(args::wrong_type("new", "options", "an object"));
    // The early count runs only for kinds that build children, since build ignores "items" on
    // every other kind.
    if (options != nullptr && (*kind == Kind::Menu || *kind == Kind::Submenu)) {
      if (auto items = options->find("items"); items != options->end()) {
        if (auto ok = within_bounds_before_building(*items); !ok) return std::unexpected(ok.error());
      }
    }
    auto item = build(app, *kind, options == nullptr ? nlohmann::json::object() : *options);
    if (!item) return std::unexpected(item.error());
    // The reply is [rid, id], not the [rid, kind] handle.
    return J::array({(*item)->rid, (*item)->id});
  }

  // Makes one item from its options and enters it in the resource table.
  Result<ItemPtr> build(App& app, Kind kind, const nlohmann::json& o) {
    auto item = std::make_shared<Item>();
    item->kind = kind;
    const std::string command = "new";
    // Every option is read under the command name "new", so errors name that command even when the
    // item is built for append or insert.
    auto id = args::opt_string(o, command, "id");
    if (!id) return std::unexpected(id.error());
    item->id = id->value_or("");
    // An absent or empty id gets a generated one from a counter shared by the whole facility:
    // menu-item-1, then menu-item-2, and so on.
    if (item->id.empty()) item->id = "menu-item-" + std::to_string(next_id_++);
    auto text = args::opt_string(o, command, "text");
    if (!text) return std::unexpected(text.error());
    // Laid out by the toolkit on the loop, in time that grows with its length.
    if (*text && (*text)->size() > limits::kMaxTextBytes) {
      return fail(limits::text_too_long(command, "text", (*text)->size(), limits::kMaxTextBytes));
    }
    auto enabled = args::opt_bool(o, command, "enabled", true);
    if (!enabled) return std::unexpected(enabled.error());
    item->enabled = *enabled;
    if (kind == Kind::Predefined) {
      const auto* which = args::find(o, "item");
      if (which == nullptr) return fail(args::missing(command, "item"));
      auto spec = parse_predefined(*which);
      if (!spec) return std::unexpected(spec.error());
      item->predefined = std::move(*spec);
      // The default text is set first, so an explicit text below replaces it.
      item->text = default_text(item->predefined.item);
    }
    if (*text) item->text = **text;
    if (kind == Kind::Check) {
      auto checked = args::opt_bool(o, command, "checked", false);
      if (!checked) return std::unexpected(checked.error());
      item->checked = *checked;
    }
    // Only these kinds take accelerators; for them, a missing option leaves none set.
    if (kind == Kind::MenuItem || kind == Kind::Check || kind == Kind::Icon) {
      if (auto r = set_accelerator(*item, args::find(o, "accelerator"), command); !r) return std::unexpected(r.error());
    }
    if (kind == Kind::Icon) {
      auto icon = icon_arg(app, args::find(o, "icon"), command);
      if (!icon) return std::unexpected(icon.error());
      item->icon = std::move(*icon);
    }
    // A container without "items" starts empty; other kinds ignore the key.
    if (item->is_container() && args::find(o, "items") != nullptr) {
      auto children = entries_of(app, o, command, "items");
      if (!children) return std::unexpected(children.error());
      for (const auto& c : *children)
        if (auto ok = may_contain({item.get()}, c); !ok) return std::unexpected(ok.error());
      item->children = std::move(*children);
      for (const auto& c : item->children) link(*item, c);
      // Checked after linking, with item as its own root. On failure the shared_ptr is dropped,
      // and Item's destructor unlinks the children again.
      if (auto ok = within_bounds({item.get()}); !ok) return std::unexpected(ok.error());
    }
    // The rid is taken last, after every child's, so a failed build never enters this item in the
    // table.
    item->rid = app.resources().add(item);
    // Null outside handle's calls; inside one, the rid is recorded so it can be closed if the call
    // fails.
    if (creating_ != nullptr) creating_->push_back(item->rid);
    return item;
  }

  // The page's string and its toolkit form change together, or neither changes if parsing fails.
  static Result<void> set_accelerator(Item& item, const nlohmann::json* value, std::string_view command) {
    if (value == nullptr) {
      item.accelerator.reset();
      item.toolkit_accel.reset();
      return {};
    }
    if (!value->is_string()) return fail(args::wrong_type(command, "accelerator", "a string"));
    // Parsed before anything is stored, so an invalid string leaves the old accelerator in place.
    auto parsed = toolkit_accelerator(value->get<std::string>());
    if (!parsed) return std::unexpected(parsed.error());
    item.accelerator = value->get<std::string>();
    item.toolkit_accel = std::move(*parsed);
    return {};
  }

  static Result<std::shared_ptr<const plugins::RgbaImage>> icon_arg(App& app, const nlohmann::json* value,
                                                                    std::string_view command) {
    if (value == nullptr) return nullptr;
    // The value must be a whole-number id within 32 bits, and it must then name an ImageResource.
    if (!value->is_number_unsigned() || value->get<std::uint64_t>() > 0xffffffffu) {
      return fail(args::wrong_type(command, "icon", "an image resource id"));
    }
    auto rid = value->get<std::uint64_t>();
    auto image = app.resources().get_as<plugins::ImageResource>(static_cast<ResourceId>(rid));
    if (!image) return fail(invalid_rid(rid));
    // The item shares the image's pixels and keeps them alive as long as it holds them.
    return image->image;
  }

  Result<J> create_default(App& app) {
    // Each entry names a predefined item. CloseWindow appears in both File and Window, and each
    // appearance becomes its own item.
    auto p = [](std::string_view item) { return nlohmann::json{{"item", item}}; };
    nlohmann::json file = {{"text", "File"}, {"items", {p("CloseWindow"), p("Quit")}}};
    nlohmann::json edit = {{"text", "Edit"},
                           {"items", {p("Undo"), p("Redo"), p("Separator"), p("Cut"), p("Copy"), p("Paste"),
                                      p("SelectAll")}}};
    nlohmann::json view = {{"text", "View"}, {"items", {p("Fullscreen")}}};
    nlohmann::json window = {{"text", "Window"},
                             {"items", {p("Minimize"), p("Maximize"), p("Separator"), p("CloseWindow")}}};
    // About takes the object form: its one key names the item, and its value carries the product
    // name and version from the app's context.
    nlohmann::json help = {{"text", "Help"},
                           {"items", {nlohmann::json{{"item", {{"About", {{"name", app.context().product_name},
                                                                          {"version", app.context().version}}}}}}}}};
    // Built as one menu of five submenus, every part through build, so bounds and generated ids
    // apply as they do for a page-made menu.
    auto menu = build(app, Kind::Menu, nlohmann::json{{"items", {file, edit, view, window, help}}});
    if (!menu) return std::unexpected(menu.error());
    return J::array({(*menu)->rid, (*menu)->id});
  }

  J previous_of(App& app, const ItemPtr& previous) {
    // The previous menu goes back as [rid, id], re-registered if the page closed it, or null when
    // there was none.
    return previous ? J::array({held(app, previous)->rid, previous->id}) : J(nullptr);
  }

  Result<J> set_window_menu(App& app, const std::string& window, const ItemPtr& menu) {
    // The window is checked first and the backend second; the stored menus change only after both
    // succeed.
    if (!app.window(window)) return fail("window not found");
    if (auto r = backend_->set_window_menu(app, window, menu); !r) return std::unexpected(r.error());
    ItemPtr previous = window_menus_[window];
    window_menus_[window] = menu;
    // A window with no menu of its own was showing the application's menu, so that menu is
    // reported as the one replaced.
    if (!previous && app_menu_) previous = app_menu_;
    return previous_of(app, previous);
  }

  // The application's menu is the menu bar of every window that has none of
  // its own.
  Result<J> set_app_menu(App& app, const ItemPtr& menu) {
    // Windows with their own menu keep it. A backend failure returns at once, before app_menu_ is
    // replaced.
    for (const auto& w : app.windows()) {
      if (window_menus_.contains(w->label())) continue;
      if (auto r = backend_->set_window_menu(app, w->label(), menu); !r) return std::unexpected(r.error());
    }
    // std::exchange hands back the old application menu while storing the new one.
    ItemPtr previous = std::exchange(app_menu_, menu);
    return previous_of(app, previous);
  }

  std::shared_ptr<Backend> backend_;
  // The counter behind generated ids, starting at 1.
  std::uint64_t next_id_ = 1;
  // Points at the current call's list of new rids while handle runs; null otherwise.
  std::vector<ResourceId>* creating_ = nullptr;  // during one call
  // The application's menu, or null before set_app_menu is called; it is also reported as the
  // previous menu of windows without their own.
  ItemPtr app_menu_;
  // Each window's own menu, by label; an entry here shields that window from set_app_menu.
  std::map<std::string, ItemPtr> window_menus_;
};

}  // namespace

// Removes this item from each child's parents, once per place the child stood, so children that
// outlive it keep no pointer to it.
Item::~Item() {
  for (const auto& c : children) unlink(*this, *c);
}

// An exact, case-sensitive match against kKinds; an unknown name gives nullopt.
std::optional<Kind> parse_kind(std::string_view name) {
  for (const auto& [n, k] : kKinds)
    if (n == name) return k;
  return std::nullopt;
}

std::string_view kind_name(Kind kind) {
  for (const auto& [n, k] : kKinds)
    if (k == kind) return n;
  // The fallback for a Kind that is not listed in kKinds.
  return "MenuItem";
}

// Accepts a name such as "Copy" or a one-key object such as {"About": {...}}. The object's value
// is kept as about only for About and dropped for every other item.
Result<PredefinedSpec> parse_predefined(const nlohmann::json& value) {
  std::string name;
  PredefinedSpec spec;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1) {
    name = value.begin().key();
    spec.about = value.begin().value();
  } else {
    return fail("a predefined menu item is a name or an object with one key");
  }
  for (const auto& p : kPredefined) {
    if (p.name != name) continue;
    spec.item = p.item;
    if (spec.item != Predefined::About) spec.about = nullptr;
    return spec;
  }
  // Names known from other desktops get their own message, so the page can tell unsupported items
  // from misspelled ones.
  if (std::find(kOtherPlatforms.begin(), kOtherPlatforms.end(), name) != kOtherPlatforms.end()) {
    return fail("predefined menu item `" + name + "` is not supported on this platform");
  }
  return fail("unknown predefined menu item `" + name + "`");
}

// Empty for Separator and for any item not in kPredefined.
std::string default_text(Predefined item) {
  for (const auto& p : kPredefined)
    if (p.item == item) return std::string(p.text);
  return {};
}

Result<std::string> toolkit_accelerator(std::string_view accelerator) {
  // Modifier names in lower case, several of them mapping to one tag; cmd, command and their
  // or-forms all become Control here.
  static const std::map<std::string, std::string> kModifiers = {
      {"ctrl", "<Control>"},        {"control", "<Control>"}, {"cmd", "<Control>"},
      {"command", "<Control>"},     {"cmdorctrl", "<Control>"}, {"commandorcontrol", "<Control>"},
      {"cmdorcontrol", "<Control>"}, {"commandorctrl", "<Control>"}, {"shift", "<Shift>"},
      {"alt", "<Alt>"},             {"option", "<Alt>"},      {"super", "<Super>"},
      {"meta", "<Super>"},
  };
  // Named keys and punctuation, in lower case, mapped to the toolkit's key names.
  static const std::map<std::string, std::string> kKeys = {
      {"plus", "plus"},         {"space", "space"},       {"tab", "Tab"},           {"backspace", "BackSpace"},
      {"delete", "Delete"},     {"insert", "Insert"},     {"return", "Return"},     {"enter", "Return"},
      {"up", "Up"},             {"down", "Down"},         {"left", "Left"},         {"right", "Right"},
      {"arrowup", "Up"},        {"arrowdown", "Down"},    {"arrowleft", "Left"},    {"arrowright", "Right"},
      {"home", "Home"},         {"end", "End"},           {"pageup", "Page_Up"},    {"pagedown", "Page_Down"},
      {"escape", "Escape"},     {"esc", "Escape"},        {",", "comma"},           {".", "period"},
      {"/", "slash"},           {"\\", "backslash"},      {";", "semicolon"},       {"'", "apostrophe"},
      {"-", "minus"},           {"=", "equal"},           {"[", "bracketleft"},     {"]", "bracketright"},
      {"`", "grave"},
  };
  // Splits on every '+': "CmdOrCtrl+Shift+S" gives [CmdOrCtrl, Shift, S]. "Ctrl++" gives [Ctrl,
  // "", ""], whose empty last part fails, so a plus key is written as Plus.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = accelerator.find('+', start);
    parts.emplace_back(accelerator.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  auto bad = [&] { return fail("invalid accelerator `" + std::string(accelerator) + "`"); };
  if (parts.empty() || parts.back().empty()) return bad();
  std::string out;
  // Every part but the last is a modifier, matched case-insensitively. A repeated tag is added
  // once, so Ctrl+Cmd+X yields a single Control.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto m = kModifiers.find(lower(parts[i]));
    if (m == kModifiers.end()) return bad();
    if (out.find(m->second) == std::string::npos) out += m->second;
  }
  std::string key = lower(parts.back());
  // A single letter or digit is kept in lower case, so "CmdOrCtrl+Shift+S" becomes
  // "<Control><Shift>s".
  if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) return out + key;
  if (auto k = kKeys.find(key); k != kKeys.end()) return out + k->second;
  // Function keys f1 to f24: "F12" has the digits 12 and becomes "F12", while "f0", "f25" and "fx"
  // fail.
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f') {
    int n = 0;
    for (char c : key.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return bad();
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 24) return out + "F" + std::to_string(n);
  }
  return bad();
}

// Each call makes a separate facility with its own id counter and stored menus.
std::unique_ptr<Plugin> facility(std::shared_ptr<Backend> backend) {
  return std::make_unique<MenuFacility>(std::move(backend));
}

// Does nothing when the given plugin is not a menu facility.
void activated(Plugin& facility, App& app, const ItemPtr& item, std::optional<bool> checked) {
  if (auto* f = dynamic_cast<MenuFacility*>(&facility)) f->activated(app, item, checked);
}

}  // namespace korvel_shell::menu
