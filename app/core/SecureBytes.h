#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace qel {

// Overwrites memory in a way the compiler may not optimise away.
void SecureWipe(void* data, size_t size) noexcept;

// Memory for secrets: small blocks come from the process's secure heap when
// it has one (see ProcessHardening: locked in memory, left out of core
// files), the rest from the ordinary heap; every block is wiped when it is
// given back.
void* SecureAllocate(size_t bytes);
void SecureDeallocate(void* data, size_t bytes) noexcept;

// Allocator that wipes every block it gives back, so secrets held in a
// SecureBytes never linger in freed memory (also across reallocations), and
// keeps small blocks in the secure heap.
template <class T> struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U> WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return static_cast<T*>(SecureAllocate(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept { SecureDeallocate(p, n * sizeof(T)); }
    template <class U> bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using SecureBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

} // namespace qel
