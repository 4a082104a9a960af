#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace korvel_shell {

// Something the page holds by a numeric id (a store, an image) until it
// closes it.
class Resource {
 public:
  virtual ~Resource() = default;
  // Called once when the page closes the resource or the application ends.
  virtual void close() {}
};

using ResourceId = std::uint32_t;

class ResourceTable {
 public:
  ResourceId add(std::shared_ptr<Resource> resource);
  std::shared_ptr<Resource> get(ResourceId id) const;
  template <class T>
  std::shared_ptr<T> get_as(ResourceId id) const {
    return std::dynamic_pointer_cast<T>(get(id));
  }
  // False when there is no such id.
  bool close(ResourceId id);
  void close_all();

 private:
  mutable std::mutex mutex_;
  ResourceId next_ = 1;
  std::map<ResourceId, std::shared_ptr<Resource>> table_;
};

}  // namespace korvel_shell
