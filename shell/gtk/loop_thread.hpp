#pragma once

// Objects of the toolkit, the web engine and its script engine are made,
// used and given back on the thread that runs the event loop; none of them
// may be released anywhere else (the script engine's strings, for one, are
// kept in tables of the thread that made them). These helpers record that
// thread and hold such references so that a release elsewhere is caught.

#include <glib-object.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace korvel_shell::gtk {

// Records the calling thread as the event loop's (when the application is made).
void record_loop_thread();
bool on_loop_thread();
// In a debug build, ends the process with a log line naming `what` when
// called off the loop thread; nothing in a release build.
void expect_loop_thread(const char* what);

template <class T>
void unref_object(T* object) {
  g_object_unref(object);
}

// Makes `text` valid UTF-8, each invalid sequence replaced: the web engine
// turns text of any other kind into a null string, which it then fails on.
// Whatever text may come from outside is passed through this before the
// engine sees it.
void valid_utf8(std::string& text);

// One reference to a toolkit or engine object, released on the loop thread.
template <class T, void (*Release)(T*)>
class LoopRef {
 public:
  LoopRef() = default;
  // Takes over a reference the caller holds.
  explicit LoopRef(T* adopted) : object_(adopted) {}
  LoopRef(LoopRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  LoopRef& operator=(LoopRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  LoopRef(const LoopRef&) = delete;
  LoopRef& operator=(const LoopRef&) = delete;
  ~LoopRef() { reset(); }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() {
    if (object_ == nullptr) return;
    expect_loop_thread("a toolkit or web engine object");
    Release(std::exchange(object_, nullptr));
  }

 private:
  T* object_ = nullptr;
};

// Objects waiting for an answer that work off the loop produces (a reply to
// the page, a request of the page's scheme). The work holds only the id and
// hands its result back to the loop, which takes the object out by that id;
// whatever is never answered stays here until the loop clears the table.
// Loop thread only.
template <class Entry>
class LoopTable {
 public:
  LoopTable() = default;
  LoopTable(const LoopTable&) = delete;
  LoopTable& operator=(const LoopTable&) = delete;
  ~LoopTable() {
    if (!entries_.empty()) expect_loop_thread("a table of waiting toolkit or web engine objects");
  }

  std::uint64_t add(Entry entry) {
    expect_loop_thread("a table of waiting toolkit or web engine objects");
    std::uint64_t id = next_++;
    entries_.emplace(id, std::move(entry));
    return id;
  }
  // The entry of `id`, once: nothing when it was taken already or cleared.
  std::optional<Entry> take(std::uint64_t id) {
    expect_loop_thread("a table of waiting toolkit or web engine objects");
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    std::optional<Entry> out(std::move(it->second));
    entries_.erase(it);
    return out;
  }
  // The entry of `id` where it waits, or null.
  Entry* find(std::uint64_t id) {
    expect_loop_thread("a table of waiting toolkit or web engine objects");
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second;
  }
  // Hands every entry left to `fn` (which releases it), and empties the table.
  template <class F>
  void clear(F&& fn) {
    expect_loop_thread("a table of waiting toolkit or web engine objects");
    auto left = std::move(entries_);
    entries_.clear();
    for (auto& [id, entry] : left) fn(entry);
  }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::uint64_t next_ = 1;
};

}  // namespace korvel_shell::gtk
