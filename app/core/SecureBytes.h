#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace qel {

// Overwrites memory in a way the compiler may not optimise away.
void SecureWipe(void* data, size_t size) noexcept;

// Allocator that wipes every block it gives back, so secrets held in a
// SecureBytes never linger in freed memory (also across reallocations).
template <class T> struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U> WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept {
        SecureWipe(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U> bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using SecureBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

} // namespace qel
