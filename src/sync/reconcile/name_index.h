#pragma once

// An open-addressing index from names to positions in a caller's list, for the
// passes over 100,000s of names: one flat array instead of a node per name. The
// names are views; what they point into must outlive the index.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace tessaran::sync {

class NameIndex {
 public:
  explicit NameIndex(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    slots_.resize(capacity);
  }

  // The position stored for `name`, if any.
  std::optional<std::uint32_t> find(std::string_view name) const {
    const std::size_t hash = std::hash<std::string_view>{}(name);
    for (std::size_t at = hash & mask();; at = (at + 1) & mask()) {
      const Slot& slot = slots_[at];
      if (slot.position == kEmpty) return std::nullopt;
      if (slot.hash == hash && slot.name == name) return slot.position;
    }
  }

  // Stores `position` for `name` unless the name is already there; gives the stored one.
  std::uint32_t insert(std::string_view name, std::uint32_t position) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const std::size_t hash = std::hash<std::string_view>{}(name);
    for (std::size_t at = hash & mask();; at = (at + 1) & mask()) {
      Slot& slot = slots_[at];
      if (slot.position == kEmpty) {
        slot = Slot{hash, name, position};
        ++count_;
        return position;
      }
      if (slot.hash == hash && slot.name == name) return slot.position;
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    std::size_t hash = 0;
    std::string_view name;
    std::uint32_t position = kEmpty;
  };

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

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

}  // namespace tessaran::sync
