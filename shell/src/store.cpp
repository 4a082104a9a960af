// The key-value store: JSON files in the application's data directory, held
// by the page as resources.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "args.hpp"
#include "fs_beneath.hpp"
#include "korvel/common/files.hpp"
#include "korvel/shell/bridge.hpp"
#include "korvel/shell/dirs.hpp"
#include "korvel/shell/plugins.hpp"

namespace korvel_shell::plugins {
namespace {

namespace stdfs = std::filesystem;
using J = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr auto kDefaultDebounce = 100ms;
// The longest pause before an auto-save: the longest delay the page's own
// timers take (2^31 - 1 ms, about 24.8 days). A pause is added to the clock's
// time in nanoseconds, which a larger number would overflow.
constexpr std::uint64_t kMaxAutoSaveMs = 2147483647;
// Stores open at once. The page keeps its settings in one; each open store
// holds its data in memory, up to the size below.
constexpr std::size_t kMaxOpenStores = 64;
// The same bound as a file-system read: a store's size counts as its saved
// file, what loading reads at most, so what a store saved it loads again.
static_assert(kMaxStoreBytes == fs_scope::kMaxReadBytes);

// "32 MiB", "64 KiB" or "100 bytes".
std::string size_text(std::size_t n) {
  if (n % (1u << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n % (1u << 10) == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

// Whether `text` nests arrays and objects deeper than a call's arguments may
// (the file's own object being the first level, as the arguments object is):
// reading, dumping and dropping a value recurse as deep as it nests. The scan
// keeps no more than a count, whatever the text.
class DepthScan {
 public:
  using json = nlohmann::json;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool key(json::string_t&) { return true; }
  bool start_object(std::size_t) { return opening(); }
  bool start_array(std::size_t) { return opening(); }
  bool end_object() { return --open_, true; }
  bool end_array() { return --open_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool too_deep = false;

 private:
  // Stops the parse at the first level too many.
  bool opening() {
    if (++open_ > bridge::kMaxArgsDepth) too_deep = true;
    return !too_deep;
  }
  std::size_t open_ = 0;
};

// What every open store holds together, counted as their saved files.
class Budget {
 public:
  explicit Budget(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  // Replaces a store's share `from` with `to`; false, and nothing changed,
  // when the stores would then hold more than the bound.
  bool change(std::size_t from, std::size_t to) {
    std::lock_guard lock(mutex_);
    if (to > from && to - from > max_bytes_ - held_) return false;
    held_ = held_ - from + to;
    return true;
  }
  std::size_t max_bytes() const { return max_bytes_; }

 private:
  std::mutex mutex_;
  const std::size_t max_bytes_;
  std::size_t held_ = 0;
};

// The bytes one entry takes in the saved file, written with an indent of two:
// `  "key": value,` and a line feed, the value's own lines indented once more.
std::size_t entry_bytes(const std::string& key, const J& value) {
  std::string v = value.dump(2, ' ', false, kReplace);
  auto lines = static_cast<std::size_t>(std::count(v.begin(), v.end(), '\n'));
  return 2 + J(key).dump(-1, ' ', false, kReplace).size() + 2 + v.size() + 2 * lines + 2;
}

// At least the size of the saved file of `data` ("{", "}" and line feeds).
std::size_t saved_bytes(const J& data) {
  std::size_t n = 4;
  for (auto& [k, v] : data.items()) n += entry_bytes(k, v);
  return n;
}

class StoreResource;

// The one thread that saves every store that saves itself, a short while
// after its last change; stores cost no thread each. The thread holds the
// saver, so a store that ends on it never ends the saver under it.
class Saver : public std::enable_shared_from_this<Saver> {
 public:
  ~Saver() {
    // The thread let go of the saver last, on its way out.
    if (thread_.joinable()) thread_.detach();
  }

  // Starts the thread when it is not running yet.
  Result<void> start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return {};
    try {
      thread_ = std::jthread([self = shared_from_this()](std::stop_token stop) { self->loop(stop); });
    } catch (const std::system_error& e) {
      return fail(std::string("the thread that saves stores could not start: ") + e.what());
    }
    return {};
  }

  // Ends the thread (the plugin's end).
  void stop() {
    std::jthread thread;
    {
      std::lock_guard lock(mutex_);
      thread.swap(thread_);
    }
    if (!thread.joinable()) return;
    thread.request_stop();
    thread.join();
  }

  // Saves `store` at `due`, unless it changes again before: every change in
  // the pause starts it again.
  void schedule(const std::shared_ptr<StoreResource>& store, std::chrono::steady_clock::time_point due) {
    {
      std::lock_guard lock(mutex_);
      due_[store.get()] = {due, store};
      ++generation_;
    }
    wake_.notify_all();
  }

  void cancel(const StoreResource* store) {
    std::lock_guard lock(mutex_);
    if (due_.erase(store) > 0) ++generation_;
  }

 private:
  struct Due {
    std::chrono::steady_clock::time_point at;
    std::weak_ptr<StoreResource> store;
  };

  void loop(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::map<const StoreResource*, Due> due_;
  std::uint64_t generation_ = 0;
  std::jthread thread_;
};

class StoreResource : public Resource, public std::enable_shared_from_this<StoreResource> {
 public:
  StoreResource(App& app, std::shared_ptr<Saver> saver, std::shared_ptr<Budget> budget, stdfs::path file,
                std::string path_text, J defaults, std::optional<std::chrono::milliseconds> autosave,
                std::size_t max_bytes)
      : app_(app), saver_(std::move(saver)), budget_(std::move(budget)), file_(std::move(file)),
        path_text_(std::move(path_text)), defaults_(std::move(defaults)), autosave_(autosave), max_bytes_(max_bytes) {}
  ~StoreResource() override {
    close();
    budget_->change(bytes_, 0);
  }

  ResourceId rid = 0;

  // Takes the defaults as what the new store holds, when they fit.
  Result<void> start_with_defaults() {
    std::size_t bytes = saved_bytes(defaults_);
    if (bytes > max_bytes_) {
      return fail("cannot load store " + path_text_ + ": its defaults are larger than " + size_text(max_bytes_) +
                  ", the most a store holds");
    }
    std::lock_guard lock(mutex_);
    if (!budget_->change(bytes_, bytes)) return fail("cannot load store " + path_text_ + ": " + past_all());
    data_ = defaults_;
    bytes_ = bytes;
    return {};
  }

  Result<void> load_from_disk(bool ignore_defaults) {
    // A FIFO or a device in the store's place is refused at once, never
    // waited on; a file past the limit is refused without reading it all.
    auto opened = korvel_common::files::open_without_blocking(file_, O_RDONLY, 0);
    if (!opened) return fail("failed to read store " + path_text_ + ": " + opened.error().text());
    fs_scope::UniqueFd fd(*opened);
    auto text = fs_scope::read_at_most(fd.get(), max_bytes_);
    if (!text && text.error() == EFBIG) {
      return fail("failed to read store " + path_text_ + ": the file is larger than " + size_text(max_bytes_) +
                  ", the most a store holds");
    }
    if (!text) {
      return fail("failed to read store " + path_text_ + ": " +
                  std::error_code(text.error(), std::generic_category()).message());
    }
    DepthScan scan;
    if (!J::sax_parse(*text, &scan) && scan.too_deep) {
      return fail("failed to read store " + path_text_ + ": values nested deeper than " +
                  std::to_string(bridge::kMaxArgsDepth) + " levels");
    }
    J parsed = J::parse(*text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      return fail("failed to deserialize store " + path_text_ + ": not a JSON object");
    }
    J data = ignore_defaults ? J::object() : defaults_;
    for (auto& [k, v] : parsed.items()) data[k] = std::move(v);
    std::size_t bytes = saved_bytes(data);
    if (bytes > max_bytes_) {
      return fail("failed to read store " + path_text_ + ": with its defaults it is larger than " +
                  size_text(max_bytes_) + ", the most a store holds");
    }
    std::lock_guard lock(mutex_);
    if (!budget_->change(bytes_, bytes)) return fail("failed to read store " + path_text_ + ": " + past_all());
    data_ = std::move(data);
    bytes_ = bytes;
    return {};
  }

  bool exists_on_disk() const {
    std::error_code ec;
    return stdfs::exists(file_, ec);
  }

  Result<void> save() {
    // One save of a store at a time, each writing what the store held when
    // it began: an older state never lands over a newer one.
    std::lock_guard saving(save_mutex_);
    std::string text;
    {
      std::lock_guard lock(mutex_);
      text = data_.dump(2, ' ', false, kReplace);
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

  Result<void> set(const std::string& key, J value) {
    std::size_t added = entry_bytes(key, value);
    {
      std::lock_guard lock(mutex_);
      std::size_t removed = 0;
      if (auto it = data_.find(key); it != data_.end()) removed = entry_bytes(key, *it);
      std::size_t bytes = bytes_ - removed + added;
      if (bytes > max_bytes_) {
        return fail("store " + path_text_ + " would grow past " + size_text(max_bytes_) +
                    ", the most a store holds: `" + key + "` was not set");
      }
      if (!budget_->change(bytes_, bytes)) {
        return fail("store " + path_text_ + " would take all stores together past " +
                    size_text(budget_->max_bytes()) + ", the most they hold: `" + key + "` was not set");
      }
      data_[key] = value;
      bytes_ = bytes;
    }
    changed(key, std::move(value), true);
    return {};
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
    bool removed = false;
    {
      std::lock_guard lock(mutex_);
      if (auto it = data_.find(key); it != data_.end()) {
        std::size_t bytes = bytes_ - entry_bytes(key, *it);
        budget_->change(bytes_, bytes);
        bytes_ = bytes;
        data_.erase(it);
        removed = true;
      }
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
      std::size_t bytes = saved_bytes(data_);
      budget_->change(bytes_, bytes);
      bytes_ = bytes;
    }
    for (auto& k : keys) changed(k, J(nullptr), false);
  }
  Result<void> reset() {
    std::vector<std::pair<std::string, J>> changes;
    {
      std::lock_guard lock(mutex_);
      std::size_t bytes = saved_bytes(defaults_);
      if (!budget_->change(bytes_, bytes)) return fail("cannot reset store " + path_text_ + ": " + past_all());
      for (auto& [k, v] : data_.items())
        if (!defaults_.contains(k)) changes.emplace_back(k, J(nullptr));
      for (auto& [k, v] : defaults_.items())
        if (!data_.contains(k) || data_[k] != v) changes.emplace_back(k, v);
      data_ = defaults_;
      bytes_ = bytes;
    }
    for (auto& [k, v] : changes) changed(k, v, !v.is_null() || defaults_.contains(k));
    return {};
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
    saver_->cancel(this);
    if (save_now) (void)save();
  }

  // On exit, stores that save themselves are saved once more.
  void save_on_exit() {
    if (autosave_) (void)save();
  }

  // Called by the saver when the pause after the last change has passed.
  void save_if_dirty() {
    {
      std::lock_guard lock(mutex_);
      if (!dirty_ || closed_) return;
    }
    (void)save();
  }

  const std::string& path_text() const { return path_text_; }

 private:
  std::string past_all() const {
    return "it would take all stores together past " + size_text(budget_->max_bytes()) + ", the most they hold";
  }

  void changed(const std::string& key, J value, bool exists) {
    bool schedule = false;
    {
      std::lock_guard lock(mutex_);
      dirty_ = true;
      schedule = autosave_.has_value() && !closed_;
    }
    // Saves a short while after the last change, so a burst of sets is one write.
    if (schedule) saver_->schedule(shared_from_this(), std::chrono::steady_clock::now() + *autosave_);
    J payload;
    payload["path"] = path_text_;
    payload["resourceId"] = rid;
    payload["key"] = key;
    payload["value"] = std::move(value);
    payload["exists"] = exists;
    (void)app_.emit("store://change", std::move(payload));
  }

  App& app_;
  std::shared_ptr<Saver> saver_;
  std::shared_ptr<Budget> budget_;
  stdfs::path file_;
  std::string path_text_;
  J defaults_;
  std::optional<std::chrono::milliseconds> autosave_;
  std::size_t max_bytes_;
  std::mutex mutex_;
  std::mutex save_mutex_;
  J data_ = J::object();
  std::size_t bytes_ = 0;  // saved_bytes(data_), once the store holds it
  bool dirty_ = false;
  bool closed_ = false;
};

void Saver::loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    auto next = std::min_element(due_.begin(), due_.end(),
                                 [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    const std::uint64_t seen = generation_;
    if (next == due_.end()) {
      wake_.wait(lock, stop, [&] { return generation_ != seen; });
      continue;
    }
    // A copy: the entry may go while this waits.
    const auto at = next->second.at;
    if (std::chrono::steady_clock::now() < at) {
      wake_.wait_until(lock, stop, at, [&] { return generation_ != seen; });
      continue;
    }
    std::weak_ptr<StoreResource> weak = std::move(next->second.store);
    due_.erase(next);
    lock.unlock();
    {
      // Held while it saves, and let go here, unlocked: the last holder of
      // a closed store ends it, which cancels it with the saver.
      if (auto store = weak.lock()) store->save_if_dirty();
    }
    lock.lock();
  }
}

class StorePlugin : public Plugin {
 public:
  StorePlugin(std::optional<stdfs::path> data_dir, std::size_t max_store_bytes, std::size_t max_all_bytes)
      : data_dir_(std::move(data_dir)), max_store_bytes_(max_store_bytes), saver_(std::make_shared<Saver>()),
        budget_(std::make_shared<Budget>(max_all_bytes)) {}
  ~StorePlugin() override { saver_->stop(); }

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
      std::erase_if(stores_, [](const auto& entry) { return entry.second.expired(); });
      if (stores_.size() >= kMaxOpenStores) {
        return fail("cannot load store " + *path + ": " + std::to_string(kMaxOpenStores) +
                    " stores are open, the most at once");
      }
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
          } else if (a->is_number_unsigned() && a->get<std::uint64_t>() <= kMaxAutoSaveMs) {
            autosave = std::chrono::milliseconds(a->get<std::uint64_t>());
          } else {
            return fail(args::wrong_type(command, "autoSave",
                                         "a boolean or a number of milliseconds up to " + std::to_string(kMaxAutoSaveMs)));
          }
        }
      }
      if (autosave) {
        if (auto started = saver_->start(); !started) {
          return fail("cannot load store " + *path + ": " + started.error().message);
        }
      }
      auto s = std::make_shared<StoreResource>(app, saver_, budget_, *file, *path, std::move(defaults), autosave,
                                               max_store_bytes_);
      if (auto r = s->start_with_defaults(); !r) return std::unexpected(r.error());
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
      if (auto r = st.set(*k, v == nullptr ? J(nullptr) : J::parse(v->dump())); !r) return std::unexpected(r.error());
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
    if (command == "reset") {
      auto r = st.reset();
      if (!r) return std::unexpected(r.error());
      return J(nullptr);
    }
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
  std::size_t max_store_bytes_;
  std::shared_ptr<Saver> saver_;
  std::shared_ptr<Budget> budget_;
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<StoreResource>> stores_;
};

}  // namespace

std::unique_ptr<Plugin> store() {
  return std::make_unique<StorePlugin>(std::nullopt, kMaxStoreBytes, kMaxAllStoresBytes);
}
std::unique_ptr<Plugin> store(std::filesystem::path data_dir, std::size_t max_store_bytes, std::size_t max_all_bytes) {
  return std::make_unique<StorePlugin>(std::move(data_dir), max_store_bytes, max_all_bytes);
}

}  // namespace korvel_shell::plugins
