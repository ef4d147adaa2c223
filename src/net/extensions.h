#pragma once
// Typed values that travel with one request or one response beside its headers (the trigger
// settings on every request, the public-caching marker on the key set's answer).
#include <memory>
#include <typeindex>
#include <utility>
#include <vector>

namespace brevant_vops::net {

class Extensions {
 public:
  // Replaces an earlier value of the same type.
  template <class T>
  void insert(std::shared_ptr<const T> value) {
    std::type_index key(typeid(T));
    for (auto& [type, item] : items_) {
      if (type == key) {
        item = std::move(value);
        return;
      }
    }
    items_.emplace_back(key, std::move(value));
  }

  template <class T>
  void insert(T value) {
    insert<T>(std::make_shared<const T>(std::move(value)));
  }

  template <class T>
  std::shared_ptr<const T> get() const {
    std::type_index key(typeid(T));
    for (const auto& [type, item] : items_)
      if (type == key) return std::static_pointer_cast<const T>(item);
    return nullptr;
  }

  template <class T>
  bool contains() const {
    return get<T>() != nullptr;
  }

 private:
  std::vector<std::pair<std::type_index, std::shared_ptr<const void>>> items_;
};

}  // namespace brevant_vops::net
