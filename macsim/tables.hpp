// The storage under the object runtime's tables: an arena for the records that
// live as long as the process (selectors, methods, interned type encodings),
// and an open-addressing table of pointers to such records.
//
// The runtime's records are made by the hundred while the built-in classes are
// declared, before the app's main runs; a heap node for each, and a map node
// beside it, was most of what that start-up cost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace macsim {

// Hands out memory that is never given back, from blocks of its own. Not
// thread-safe: its owner's lock guards it.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* allocate(std::size_t size, std::size_t alignment) {
    auto at = (reinterpret_cast<std::uintptr_t>(next_) + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
    if (next_ == nullptr || at + size > reinterpret_cast<std::uintptr_t>(end_)) {
      const std::size_t block = size + alignment > kBlock ? size + alignment : kBlock;
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(block));
      next_ = blocks_.back().get();
      end_ = next_ + block;
      at = (reinterpret_cast<std::uintptr_t>(next_) + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
    }
    next_ = reinterpret_cast<char*>(at + size);
    return reinterpret_cast<void*>(at);
  }

  // A record of trivially destructible type: the arena never runs destructors.
  template <class T, class... A>
  T* make(A&&... args) {
    static_assert(std::is_trivially_destructible_v<T>, "the arena never runs destructors");
    return new (allocate(sizeof(T), alignof(T))) T{std::forward<A>(args)...};
  }

  // A NUL-terminated copy of `text`.
  const char* copy(std::string_view text) {
    auto* out = static_cast<char*>(allocate(text.size() + 1, 1));
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
  }

 private:
  static constexpr std::size_t kBlock = 16 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  char* end_ = nullptr;
};

// A set of pointers to records, each found by the key it carries, with linear
// probing over a power-of-two array (the initial capacity is a power of two)
// kept at most half full. `Traits` gives
// `key(const Entry*)` and `hash(Key)`. Entries are never removed. Not
// thread-safe: its owner's lock guards it.
template <class Entry, class Key, class Traits>
class PointerTable {
 public:
  explicit PointerTable(std::size_t initial_capacity = 8) : initial_(initial_capacity) {}

  Entry* find(const Key& key) const { return find(key, Traits::hash(key)); }
  Entry* find(const Key& key, std::size_t hash) const {
    if (size_ == 0) return nullptr;
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Entry* e = slots_[i];
      if (e == nullptr || Traits::key(e) == key) return e;
    }
  }

  // Adds `entry`, whose key is not in the table yet.
  void insert(Entry* entry) { insert(entry, Traits::hash(Traits::key(entry))); }
  void insert(Entry* entry, std::size_t hash) {
    if ((size_ + 1) * 2 > capacity_) grow();
    place(entry, hash);
    ++size_;
  }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

 private:
  void place(Entry* entry, std::size_t hash) {
    std::size_t i = hash & mask_;
    while (slots_[i] != nullptr) i = (i + 1) & mask_;
    slots_[i] = entry;
  }
  void grow() {
    const std::size_t capacity = capacity_ == 0 ? initial_ : capacity_ * 2;
    auto old = std::move(slots_);
    const std::size_t old_capacity = capacity_;
    slots_ = std::make_unique<Entry*[]>(capacity);  // zeroed
    capacity_ = capacity;
    mask_ = capacity - 1;
    for (std::size_t i = 0; i < old_capacity; ++i) {
      if (old[i] != nullptr) place(old[i], Traits::hash(Traits::key(old[i])));
    }
  }

  std::unique_ptr<Entry*[]> slots_;
  std::size_t capacity_ = 0;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  std::size_t initial_;
};

// Hashes of the runtime's keys.
inline std::size_t hash_pointer(const void* p) {
  const auto bits = reinterpret_cast<std::uintptr_t>(p);
  return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> 29);
}
// Eight bytes a step: selector names and type encodings are mostly longer than that.
inline std::size_t hash_text(std::string_view text) {
  constexpr std::uint64_t kMultiplier = 0xff51afd7ed558ccdULL;
  std::uint64_t h = text.size() * 0x9E3779B97F4A7C15ULL;
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = (h ^ word) * kMultiplier;
    h ^= h >> 32;
  }
  std::uint64_t tail = 0;
  for (std::size_t i = 0; i < n; ++i) tail |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  h = (h ^ tail) * kMultiplier;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

}  // namespace macsim
