#pragma once
// Memory for what a connection holds while it lives (its session and its read
// buffer), apart from the rest of the heap. Asio keeps a small record of every
// socket it ever had, for reuse, and in the common heap those records sit
// between the sessions' blocks: once thousands of connections have gone, every
// page still holds one, and nothing can go back to the system. Here sessions
// come from slabs of their own, each returned whole once its last block is
// freed.

#include <cstddef>
#include <new>

namespace api {

// A block of at least `size` bytes; a large one comes from the common heap.
void* SessionAllocate(size_t size);
void SessionFree(void* p, size_t size) noexcept;

template <class T>
struct SessionAllocator {
  // NOLINTNEXTLINE(readability-identifier-naming): the allocator requirements name it
  using value_type = T;
  SessionAllocator() = default;
  template <class U>
  SessionAllocator(const SessionAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) { return static_cast<T*>(SessionAllocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { SessionFree(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const SessionAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace api
