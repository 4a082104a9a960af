// The key-value store: JSON files in the application's data directory, held
// by the page as resources.

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "args.hpp"
#include "korvel/common/files.hpp"
#include "korvel/shell/dirs.hpp"
#include "korvel/shell/plugins.hpp"

namespace korvel_shell::plugins {
namespace {

namespace stdfs = std::filesystem;
using J = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr auto kDefaultDebounce = 100ms;

class StoreResource : public Resource {
 public:
  StoreResource(App& app, stdfs::path file, std::string path_text, J defaults, std::optional<std::chrono::milliseconds> autosave)
      : app_(app), file_(std::move(file)), path_text_(std::move(path_text)), defaults_(std::move(defaults)),
        autosave_(autosave) {
    data_ = defaults_;
    if (autosave_) saver_ = std::jthread([this](std::stop_token stop) { autosave_loop(stop); });
  }
  ~StoreResource() override { close(); }

  ResourceId rid = 0;

  Result<void> load_from_disk(bool ignore_defaults) {
    auto text = korvel_common::files::read_whole(file_);
    if (!text) return fail("failed to read store " + path_text_ + ": " + text.error().text());
    J parsed = J::parse(*text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      return fail("failed to deserialize store " + path_text_ + ": not a JSON object");
    }
    std::lock_guard lock(mutex_);
    data_ = ignore_defaults ? J::object() : defaults_;
    for (auto& [k, v] : parsed.items()) data_[k] = v;
    return {};
  }

  bool exists_on_disk() const {
    std::error_code ec;
    return stdfs::exists(file_, ec);
  }

  Result<void> save() {
    std::string text;
    {
      std::lock_guard lock(mutex_);
      text = data_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
      dirty_ = false;
    }
    if (auto d = korvel_common::files::create_dirs(file_.parent_path()); !d) {
      return fail("failed to save store " + path_text_ + ": " + d.error().text());
    }
    // A crash mid-write leaves the old file whole; the data is the user's, so
    // only the user may read it.
    if (auto w = korvel_common::files::replace_whole(file_, text, 0600); !w) {
      return fail("failed to save store " + path_text_ + ": " + w.error().text());
    }
    return {};
  }

  void set(const std::string& key, J value) {
    {
      std::lock_guard lock(mutex_);
      data_[key] = value;
    }
    changed(key, std::move(value), true);
  }
  std::pair<J, bool> get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = data_.find(key);
    if (it == data_.end()) return {J(nullptr), false};
    return {*it, true};
  }
  bool has(const std::string& key) {
    std::lock_guard lock(mutex_);
    return data_.contains(key);
  }
  bool erase(const std::string& key) {
    bool removed;
    {
      std::lock_guard lock(mutex_);
      removed = data_.erase(key) > 0;
    }
    if (removed) changed(key, J(nullptr), false);
    return removed;
  }
  void clear() {
    std::vector<std::string> keys;
    {
      std::lock_guard lock(mutex_);
      for (auto& [k, v] : data_.items()) keys.push_back(k);
      data_ = J::object();
    }
    for (auto& k : keys) changed(k, J(nullptr), false);
  }
  void reset() {
    std::vector<std::pair<std::string, J>> changes;
    {
      std::lock_guard lock(mutex_);
      for (auto& [k, v] : data_.items())
        if (!defaults_.contains(k)) changes.emplace_back(k, J(nullptr));
      for (auto& [k, v] : defaults_.items())
        if (!data_.contains(k) || data_[k] != v) changes.emplace_back(k, v);
      data_ = defaults_;
    }
    for (auto& [k, v] : changes) changed(k, v, !v.is_null() || defaults_.contains(k));
  }
  J snapshot() {
    std::lock_guard lock(mutex_);
    return data_;
  }

  void close() override {
    bool save_now = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      save_now = autosave_.has_value() && dirty_;
    }
    if (saver_.joinable()) {
      saver_.request_stop();
      wake_.notify_all();
      saver_.join();
    }
    if (save_now) (void)save();
  }

  // On exit, stores that save themselves are saved once more.
  void save_on_exit() {
    if (autosave_) (void)save();
  }

  const std::string& path_text() const { return path_text_; }

 private:
  void changed(const std::string& key, J value, bool exists) {
    {
      std::lock_guard lock(mutex_);
      dirty_ = true;
    }
    wake_.notify_all();
    J payload;
    payload["path"] = path_text_;
    payload["resourceId"] = rid;
    payload["key"] = key;
    payload["value"] = std::move(value);
    payload["exists"] = exists;
    (void)app_.emit("store://change", std::move(payload));
  }

  // Saves a short while after the last change, so a burst of sets is one write.
  void autosave_loop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      if (!wake_.wait(lock, stop, [this] { return dirty_; })) return;
      auto debounce = *autosave_;
      // Every change in the pause starts it again.
      while (dirty_) {
        dirty_ = false;
        if (wake_.wait_for(lock, stop, debounce, [this] { return dirty_; })) continue;
        if (stop.stop_requested()) {
          dirty_ = true;  // close() saves it
          return;
        }
        lock.unlock();
        (void)save();
        lock.lock();
        break;
      }
    }
  }

  App& app_;
  stdfs::path file_;
  std::string path_text_;
  J defaults_;
  std::optional<std::chrono::milliseconds> autosave_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  J data_ = J::object();
  bool dirty_ = false;
  bool closed_ = false;
  std::jthread saver_;
};

class StorePlugin : public Plugin {
 public:
  explicit StorePlugin(std::optional<stdfs::path> data_dir) : data_dir_(std::move(data_dir)) {}

  std::string_view name() const override { return "store"; }

  Result<void> initialize(App& app) override {
    if (!data_dir_) {
      auto d = dirs::resolve(dirs::BaseDirectory::AppData, app.context().identifier);
      if (d) data_dir_ = *d;
    }
    return {};
  }

  void on_exit(App&) override {
    std::map<std::string, std::weak_ptr<StoreResource>> stores;
    {
      std::lock_guard lock(mutex_);
      stores = stores_;
    }
    for (auto& [path, weak] : stores)
      if (auto s = weak.lock()) s->save_on_exit();
  }

  bool handle(App& app, std::string_view cmd, CommandCall& call) override {
    static const std::vector<std::string_view> known = {"clear", "delete", "entries", "get", "get_store",
                                                        "has", "keys", "length", "load", "reload",
                                                        "reset", "save", "set", "values"};
    if (std::find(known.begin(), known.end(), cmd) == known.end()) return false;
    // Disk work stays off the event loop.
    app.spawn([this, &app, command = std::string(cmd), call = std::move(call)](std::stop_token) mutable {
      auto r = run(app, command, call);
      if (!r) call.reply->reject(r.error().message);
      else call.reply->resolve(std::move(*r));
    });
    return true;
  }

 private:
  Result<stdfs::path> resolve_path(const std::string& path) {
    if (!data_dir_) return fail("the application has no data directory for its stores");
    stdfs::path p(path);
    // A store lives inside the data directory; the page cannot aim it elsewhere.
    if (path.empty() || p.is_absolute()) return fail("store path `" + path + "` must be relative to the data directory");
    for (const auto& part : p)
      if (part == "..") return fail("store path `" + path + "` must stay inside the data directory");
    return (*data_dir_ / p).lexically_normal();
  }

  Result<std::shared_ptr<StoreResource>> store(App& app, const CommandCall& call, const std::string& command) {
    auto rid = args::uint(call.args, command, "rid", 0xffffffffu);
    if (!rid) return std::unexpected(rid.error());
    auto s = app.resources().get_as<StoreResource>(static_cast<ResourceId>(*rid));
    if (!s) return fail("resource id " + std::to_string(*rid) + " is invalid");
    return s;
  }

  Result<J> run(App& app, const std::string& command, CommandCall& call) {
    if (command == "load" || command == "get_store") {
      auto path = args::string(call.args, command, "path");
      if (!path) return std::unexpected(path.error());
      auto file = resolve_path(*path);
      if (!file) return std::unexpected(file.error());
      std::lock_guard lock(mutex_);
      if (auto it = stores_.find(file->string()); it != stores_.end()) {
        if (auto existing = it->second.lock()) return J(existing->rid);
      }
      if (command == "get_store") return J(nullptr);
      const nlohmann::json* options = args::find(call.args, "options");
      J defaults = J::object();
      std::optional<std::chrono::milliseconds> autosave = kDefaultDebounce;
      if (options != nullptr && options->is_object()) {
        if (auto d = options->find("defaults"); d != options->end() && !d->is_null()) {
          if (!d->is_object()) return fail(args::wrong_type(command, "defaults", "an object"));
          defaults = J::parse(d->dump());
        }
        if (auto a = options->find("autoSave"); a != options->end() && !a->is_null()) {
          if (a->is_boolean()) {
            autosave = a->get<bool>() ? std::optional(kDefaultDebounce) : std::nullopt;
          } else if (a->is_number_unsigned()) {
            autosave = std::chrono::milliseconds(a->get<std::uint64_t>());
          } else {
            return fail(args::wrong_type(command, "autoSave", "a boolean or a number of milliseconds"));
          }
        }
      }
      auto s = std::make_shared<StoreResource>(app, *file, *path, std::move(defaults), autosave);
      if (s->exists_on_disk()) {
        if (auto r = s->load_from_disk(false); !r) return std::unexpected(r.error());
      }
      s->rid = app.resources().add(s);
      stores_[file->string()] = s;
      return J(s->rid);
    }
    auto s = store(app, call, command);
    if (!s) return std::unexpected(s.error());
    StoreResource& st = **s;
    auto key = [&]() { return args::string(call.args, command, "key"); };
    if (command == "set") {
      auto k = key();
      if (!k) return std::unexpected(k.error());
      const nlohmann::json* v = args::find(call.args, "value");
      st.set(*k, v == nullptr ? J(nullptr) : J::parse(v->dump()));
      return J(nullptr);
    }
    if (command == "get") {
      auto k = key();
      if (!k) return std::unexpected(k.error());
      auto [value, exists] = st.get(*k);
      return J::array({value, exists});
    }
    if (command == "has") {
      auto k = key();
      if (!k) return std::unexpected(k.error());
      return J(st.has(*k));
    }
    if (command == "delete") {
      auto k = key();
      if (!k) return std::unexpected(k.error());
      return J(st.erase(*k));
    }
    if (command == "clear") return st.clear(), J(nullptr);
    if (command == "reset") return st.reset(), J(nullptr);
    if (command == "save") {
      auto r = st.save();
      if (!r) return std::unexpected(r.error());
      return J(nullptr);
    }
    if (command == "reload") {
      auto ignore = args::opt_bool(call.args, command, "ignoreDefaults", false);
      if (!ignore) return std::unexpected(ignore.error());
      auto r = st.load_from_disk(*ignore);
      if (!r) return std::unexpected(r.error());
      return J(nullptr);
    }
    J data = st.snapshot();
    if (command == "length") return J(data.size());
    J out = J::array();
    for (auto& [k, v] : data.items()) {
      if (command == "keys") out.push_back(k);
      else if (command == "values") out.push_back(v);
      else out.push_back(J::array({k, v}));  // entries
    }
    return out;
  }

  std::optional<stdfs::path> data_dir_;
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<StoreResource>> stores_;
};

}  // namespace

std::unique_ptr<Plugin> store() { return std::make_unique<StorePlugin>(std::nullopt); }
std::unique_ptr<Plugin> store(std::filesystem::path data_dir) {
  return std::make_unique<StorePlugin>(std::move(data_dir));
}

}  // namespace korvel_shell::plugins
