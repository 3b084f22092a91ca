// A process-wide pool of four 16 MiB work buffers.
//
// A slot's buffer is created on the slot's first take and kept for the life
// of the process, so taking and returning a buffer costs a few atomic
// operations and no system call. Each slot has a spin lock guarding its
// in-use flag; the lock is held only to test and set the flag, never while a
// buffer is created or used.
#include "vanto_blas/vanto_memory.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "vanto_blas/vanto_blas.h"

namespace vanto_blas {
namespace {

void* const kCreateFailed = reinterpret_cast<void*>(~std::uintptr_t{0});

struct Slot {
  std::atomic<std::uint64_t> lock{0};
  std::atomic<void*> buffer{nullptr};  // set once, on the slot's first take
  std::atomic<std::int32_t> used{0};   // 1 while a caller holds the buffer
};

Slot memory[kPoolSlots];

void* (*const kCreators[])(void*) = {alloc_mmap, alloc_malloc};

void SpinLock(std::atomic<std::uint64_t>& word) {
  for (;;) {
    // Wait read-only, so waiting threads do not steal the cache line.
    while (word.load(std::memory_order_relaxed) != 0) {
      for (int i = 0; i < 8; ++i) __asm__ __volatile__("nop");
    }
    std::uint64_t expected = 0;
    if (word.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                   std::memory_order_relaxed)) {
      return;
    }
  }
}

void SpinUnlock(std::atomic<std::uint64_t>& word) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  word.store(0, std::memory_order_relaxed);
}

// Marks the slot used when it is free; false when another thread holds it.
bool Claim(Slot& slot) {
  if (slot.used.load(std::memory_order_relaxed) != 0) return false;
  SpinLock(slot.lock);
  const bool free = slot.used.load(std::memory_order_acquire) == 0;
  if (free) {
    slot.used.store(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  SpinUnlock(slot.lock);
  return free;
}

void Print(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

}  // namespace

void* alloc_mmap(void* /*hint*/) {
  return mmap(nullptr, kBufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

void* alloc_malloc(void* /*hint*/) {
  void* block = std::malloc(kHeapBufferSize);
  return block != nullptr ? block : kCreateFailed;
}

void alloc_mmap_free(release_t* release) {
  if (munmap(release->address, kBufferSize) != 0) Print("BLAS : munmap failed\n");
}

void alloc_malloc_free(release_t* release) { std::free(release->address); }

}  // namespace vanto_blas

using vanto_blas::memory;

extern "C" void* vanto_blas_memory_alloc(int /*unused*/) {
  for (auto& slot : memory) {
    if (!vanto_blas::Claim(slot)) continue;
    if (void* buffer = slot.buffer.load(std::memory_order_acquire)) return buffer;
    // The flag keeps every other thread away from this slot meanwhile.
    for (auto* create : vanto_blas::kCreators) {
      void* buffer = create(nullptr);
      if (buffer != vanto_blas::kCreateFailed) {
        slot.buffer.store(buffer, std::memory_order_release);
        return buffer;
      }
    }
    // Neither the system nor the heap has 16 MiB: give the slot back.
    slot.used.store(0, std::memory_order_release);
    return nullptr;
  }
  vanto_blas::Print(
      "BLAS : Program is Terminated. Because you tried to allocate too many memory regions.\n");
  return nullptr;
}

extern "C" void vanto_blas_memory_free(void* buffer) {
  // A null pointer never matches, not even a slot that has no buffer yet.
  auto matches = [buffer](int index) {
    return buffer != nullptr && memory[index].buffer.load(std::memory_order_acquire) == buffer;
  };
  int index = 0;
  while (index < vanto_blas::kPoolSlots - 1 && !matches(index)) ++index;
  if (matches(index)) {
    // Release order: the caller's last writes to the buffer come first.
    memory[index].used.store(0, std::memory_order_release);
    return;
  }
  std::printf("BLAS : Bad memory unallocation! : %4d  %p\n", index, buffer);
  std::fflush(stdout);
}
