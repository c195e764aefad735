#pragma once
// Native objects a page holds by number (an image, an update found by a check). Each belongs to
// the document that made it (a webview and its document number): no other page can use or close
// it, and it goes when its webview loads another page or closes.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace fw {

class Resource {
 public:
  virtual ~Resource() = default;
};

using ResourceId = uint32_t;

struct ResourceOwner {
  std::string webview;
  uint64_t document = 0;
  bool operator==(const ResourceOwner&) const = default;
};

class ResourceTable {
 public:
  ResourceId add(const ResourceOwner& owner, std::shared_ptr<Resource> resource) {
    std::lock_guard lock(mutex_);
    ResourceId id = next_++;
    if (next_ == 0) next_ = 1;
    entries_[id] = {owner, std::move(resource)};
    return id;
  }
  template <class T>
  std::shared_ptr<T> get(const ResourceOwner& owner, ResourceId id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.first != owner) return nullptr;
    return std::dynamic_pointer_cast<T>(it->second.second);
  }
  bool close(const ResourceOwner& owner, ResourceId id) {
    std::shared_ptr<Resource> gone;  // released outside the lock
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.first != owner) return false;
    gone = std::move(it->second.second);
    entries_.erase(it);
    return true;
  }
  void drop_webview(const std::string& webview) {
    std::vector<std::shared_ptr<Resource>> gone;
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.first.webview == webview) {
        gone.push_back(std::move(it->second.second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  void clear() {
    std::map<ResourceId, std::pair<ResourceOwner, std::shared_ptr<Resource>>> gone;
    std::lock_guard lock(mutex_);
    gone.swap(entries_);
  }

 private:
  mutable std::mutex mutex_;
  ResourceId next_ = 1;
  std::map<ResourceId, std::pair<ResourceOwner, std::shared_ptr<Resource>>> entries_;
};

}  // namespace fw
