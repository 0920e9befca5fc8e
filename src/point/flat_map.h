#pragma once
// An ordered map from text to V kept as one array sorted by the keys' bytes. A point holds a
// handful of tags and fields: one array of them costs one allocation, where a tree costs one node
// (and its allocator overhead) per entry. Lookups search in halves; an insertion or a removal moves
// the entries behind it, which for a point's few entries is cheaper than a tree's allocation.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace kdb::point {

template <class V>
class FlatMap {
 public:
  using value_type = std::pair<std::string, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  FlatMap() = default;
  // Like a map's: a key given twice keeps its first value.
  FlatMap(std::initializer_list<value_type> init) {
    for (const auto& e : init) {
      auto it = lower_bound(e.first);
      if (it == end() || it->first != e.first) emplace_hint(it, e.first, e.second);
    }
  }

  iterator begin() noexcept { return items_.begin(); }
  iterator end() noexcept { return items_.end(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }

  // The first entry whose key is not less than `key` (string_view compares bytes as unsigned).
  iterator lower_bound(std::string_view key) { return items_.begin() + lower_index(key); }
  const_iterator lower_bound(std::string_view key) const { return items_.begin() + lower_index(key); }

  iterator find(std::string_view key) {
    auto it = lower_bound(key);
    return it != end() && it->first == key ? it : end();
  }
  const_iterator find(std::string_view key) const {
    auto it = lower_bound(key);
    return it != end() && it->first == key ? it : end();
  }

  iterator erase(const_iterator it) { return items_.erase(it); }
  void clear() noexcept { items_.clear(); }

  // Inserts a new entry; `hint` is where it belongs (the lower bound of its key), checked here so a
  // wrong hint still keeps the order. The key must not be present yet.
  template <class K, class... Args>
  iterator emplace_hint(const_iterator hint, K&& key, Args&&... args) {
    std::string_view k(key);
    std::size_t at = static_cast<std::size_t>(hint - items_.begin());
    const bool fits = (at == items_.size() || k < std::string_view(items_[at].first)) &&
                      (at == 0 || std::string_view(items_[at - 1].first) < k);
    if (!fits) at = lower_index(k);
    make_room(1);
    return items_.emplace(items_.begin() + static_cast<std::ptrdiff_t>(at), std::piecewise_construct,
                          std::forward_as_tuple(std::forward<K>(key)),
                          std::forward_as_tuple(std::forward<Args>(args)...));
  }

  V& at(std::string_view key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("FlatMap::at");
    return it->second;
  }
  const V& at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("FlatMap::at");
    return it->second;
  }

  V& operator[](std::string_view key) {
    auto it = lower_bound(key);
    if (it != end() && it->first == key) return it->second;
    return emplace_hint(it, std::string(key))->second;
  }

  // Room for `n` more entries before the next allocation.
  void reserve_more(std::size_t n) { make_room(n); }

  // Stores each entry, replacing the value of a key already present; `entries` must be sorted by
  // key with no key twice. One merge, whatever the number of entries.
  void merge_sorted(std::vector<value_type>&& entries) {
    if (entries.empty()) return;
    std::vector<value_type> merged;
    merged.reserve(items_.size() + entries.size());
    auto a = items_.begin();
    auto b = entries.begin();
    while (a != items_.end() || b != entries.end()) {
      if (b == entries.end() ||
          (a != items_.end() && std::string_view(a->first) < std::string_view(b->first))) {
        merged.push_back(std::move(*a++));
      } else {
        if (a != items_.end() && a->first == b->first) ++a;  // replaced by the new value
        merged.push_back(std::move(*b++));
      }
    }
    merged.shrink_to_fit();
    items_ = std::move(merged);
  }

 private:
  std::size_t lower_index(std::string_view key) const {
    auto it = std::lower_bound(
        items_.begin(), items_.end(), key,
        [](const value_type& e, std::string_view k) { return std::string_view(e.first) < k; });
    return static_cast<std::size_t>(it - items_.begin());
  }

  // Grows one entry at a time while the array is small (most points), then by half.
  void make_room(std::size_t n) {
    const std::size_t need = items_.size() + n;
    if (need <= items_.capacity()) return;
    const std::size_t grown = items_.size() < 8 ? need : std::max(need, items_.size() + items_.size() / 2);
    items_.reserve(grown);
  }

  std::vector<value_type> items_;
};

}  // namespace kdb::point
