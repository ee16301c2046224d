#pragma once

// An open-addressing index from names to positions in a caller's list, for the
// passes over 100,000s of names: one flat array of 8-byte slots (a hash and a
// position), small enough to stay in cache. The names stay in the caller's list
// and are read through `NameAt` (position -> std::string_view), which must keep
// answering for every stored position while the index is used.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace tessaran::sync {

template <class NameAt>
class NameIndex {
 public:
  NameIndex(std::size_t expected, NameAt name_at) : name_at_(std::move(name_at)) {
    std::size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    slots_.resize(capacity);
  }

  // The position stored for `name`, if any.
  std::optional<std::uint32_t> find(std::string_view name) const {
    const std::uint32_t hash = hash_of(name);
    for (std::size_t at = hash & mask();; at = (at + 1) & mask()) {
      const Slot& slot = slots_[at];
      if (slot.position == kEmpty) return std::nullopt;
      if (slot.hash == hash && name_at_(slot.position) == name) return slot.position;
    }
  }

  // Stores `position` (whose name is `name`) unless the name is already there;
  // gives the stored one.
  std::uint32_t insert(std::string_view name, std::uint32_t position) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const std::uint32_t hash = hash_of(name);
    for (std::size_t at = hash & mask();; at = (at + 1) & mask()) {
      Slot& slot = slots_[at];
      if (slot.position == kEmpty) {
        slot = Slot{hash, position};
        ++count_;
        return position;
      }
      if (slot.hash == hash && name_at_(slot.position) == name) return slot.position;
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t position = kEmpty;
  };

  static std::uint32_t hash_of(std::string_view name) {
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(name));
  }
  std::size_t mask() const { return slots_.size() - 1; }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.position == kEmpty) continue;
      for (std::size_t at = slot.hash & mask();; at = (at + 1) & mask()) {
        if (slots_[at].position == kEmpty) {
          slots_[at] = slot;
          break;
        }
      }
    }
  }

  NameAt name_at_;
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

}  // namespace tessaran::sync
