// Slabs of 64 KiB, aligned to their size so that a block finds its slab's
// header from its address; each slab serves one size class (powers of two
// from 64 bytes to 8 KiB) and is unmapped when its last block is freed.

#include "api/session_memory.hpp"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <mutex>

namespace api {
namespace {

constexpr size_t kSlabBytes = 64 << 10;
constexpr size_t kMinBlock = 64;
constexpr size_t kMaxBlock = 8 << 10;
constexpr size_t kClasses = 8;  // 64 .. 8 KiB

struct FreeBlock {
  FreeBlock* next;
};

struct Slab {
  Slab* prev;  // among the slabs of its class that have room
  Slab* next;
  FreeBlock* free;   // blocks given back
  size_t used;       // blocks handed out, not yet given back
  size_t fresh;      // offset of the first block never handed out
  size_t blockSize;  // the class
  bool listed;
  bool kept;  // empty, and kept for reuse
};

constexpr size_t kHeaderBytes = (sizeof(Slab) + kMinBlock - 1) / kMinBlock * kMinBlock;

std::mutex g_mu;
std::array<Slab*, kClasses> g_open{};  // per class: slabs with room
// Per class: empty slabs kept rather than unmapped, so that one connection
// coming and going does not map and unmap a slab each time.
std::array<size_t, kClasses> g_empty{};
constexpr size_t kKeptEmpty = 1;

size_t classOf(size_t size) {
  size_t c = 0;
  for (size_t b = kMinBlock; b < size; b <<= 1) ++c;
  return c;
}

Slab* newSlab(size_t blockSize) {
  // Twice the size, then the unaligned ends go back.
  void* raw =
      ::mmap(nullptr, 2 * kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kSlabBytes - 1) & ~(kSlabBytes - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t end = start + 2 * kSlabBytes;
  if (end > aligned + kSlabBytes) {
    ::munmap(reinterpret_cast<void*>(aligned + kSlabBytes), end - aligned - kSlabBytes);
  }
  auto* slab = reinterpret_cast<Slab*>(aligned);
  *slab = Slab{nullptr, nullptr, nullptr, 0, kHeaderBytes, blockSize, false, false};
  return slab;
}

void link(Slab*& head, Slab* s) {
  s->prev = nullptr;
  s->next = head;
  if (head) head->prev = s;
  head = s;
  s->listed = true;
}

void unlink(Slab*& head, Slab* s) {
  if (s->prev) s->prev->next = s->next;
  if (s->next) s->next->prev = s->prev;
  if (head == s) head = s->next;
  s->listed = false;
}

bool full(const Slab* s) {
  return s->free == nullptr && s->fresh + s->blockSize > kSlabBytes;
}

}  // namespace

void* SessionAllocate(size_t size) {
  if (size > kMaxBlock) return ::operator new(size);
  const size_t c = classOf(size);
  std::lock_guard lock(g_mu);
  Slab* s = g_open[c];
  if (!s) {
    s = newSlab(kMinBlock << c);
    if (!s) throw std::bad_alloc();
    link(g_open[c], s);
  }
  void* p;
  if (s->free) {
    p = s->free;
    s->free = s->free->next;
  } else {
    p = reinterpret_cast<char*>(s) + s->fresh;
    s->fresh += s->blockSize;
  }
  if (s->kept) {
    s->kept = false;
    --g_empty[c];
  }
  ++s->used;
  if (full(s)) unlink(g_open[c], s);
  return p;
}

void SessionFree(void* p, size_t size) noexcept {
  if (!p) return;
  if (size > kMaxBlock) return ::operator delete(p);
  auto* s = reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(p) & ~(kSlabBytes - 1));
  const size_t c = classOf(s->blockSize);
  std::lock_guard lock(g_mu);
  if (--s->used == 0 && g_empty[c] >= kKeptEmpty) {
    if (s->listed) unlink(g_open[c], s);
    ::munmap(s, kSlabBytes);
    return;
  }
  if (s->used == 0) {
    s->kept = true;
    ++g_empty[c];
  }
  auto* block = static_cast<FreeBlock*>(p);
  block->next = s->free;
  s->free = block;
  if (!s->listed) link(g_open[c], s);
}

}  // namespace api
