/*
 * ResourceTable keeps shared resources under ids drawn from a counter that only grows, guarded by
 * a mutex. Closing takes entries out of the table first and calls close() after the lock is
 * released, so close() runs without the table's mutex held.
 */
#include "korvel/shell/resources.hpp"

#include <vector>

namespace korvel_shell {

ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mutex_);
  ResourceId id = next_++;
  table_.emplace(id, std::move(resource));
  return id;
}

std::shared_ptr<Resource> ResourceTable::get(ResourceId id) const {
  std::lock_guard lock(mutex_);
  auto it = table_.find(id);
  return it == table_.end() ? nullptr : it->second;
}

bool ResourceTable::close(ResourceId id) {
  std::shared_ptr<Resource> closing;
  {
    std::lock_guard lock(mutex_);
    auto it = table_.find(id);
    if (it == table_.end()) return false;
    closing = std::move(it->second);
    table_.erase(it);
  }
  closing->close();
  return true;
}

void ResourceTable::close_all() {
  std::map<ResourceId, std::shared_ptr<Resource>> all;
  {
    std::lock_guard lock(mutex_);
    // The table is emptied by the swap, so resources added while these close land in the new
    // table.
    all.swap(table_);
  }
  for (auto& [id, resource] : all) resource->close();
}

}  // namespace korvel_shell
