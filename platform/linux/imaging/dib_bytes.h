// The bytes of a packed DIB made on Linux: a vector whose growth leaves the new bytes for the
// decoder to write, rather than zeroing pages that are written again at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

// The standard allocator, except that an element made without a value is default-initialised
// (left as it is, for bytes) instead of value-initialised (zeroed).
template <typename T>
struct DefaultInitAllocator {
  using value_type = T;

  DefaultInitAllocator() = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }

  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }

  template <typename U>
  bool operator==(const DefaultInitAllocator<U>&) const noexcept {
    return true;
  }
};

// NOTE: resize() and the count constructor leave the new bytes unset; whoever grows a DibBytes
// writes every byte it hands on.
using DibBytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;
