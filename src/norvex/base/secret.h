#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "norvex/base/error.h"

namespace norvex {

// Initialises libsodium once per process. Every user of libsodium calls it first: without it
// libsodium has no random source and falls back to slow portable code. Later calls are cheap.
Result<void> InitSodium();

// Overwrites memory in a way the compiler may not drop as a dead store.
void WipeBytes(void* data, size_t size);

// An allocator that wipes every block before giving it back, so a vector of secrets leaves no
// copy behind, not even in the buffers it outgrew.
template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}

  T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, size_t n) {
    WipeBytes(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }

  template <class U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

// Bytes of key material: wiped when freed.
using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

}  // namespace norvex
