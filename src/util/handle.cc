#include "util/handle.h"

#include <memory>
#include <new>
#include <thread>

namespace vanto {
namespace dnn {

// Constant-initialised (HandleTable has a constexpr constructor and no
// destructor of its own), so it exists before any handle is built and after
// the last one is destroyed.
HandleTable Handle::registry_;

struct HandleTable::Table {
  explicit Table(size_t capacity)
      : mask(capacity - 1), slots(new std::atomic<const Handle*>[capacity]) {
    for (size_t i = 0; i < capacity; ++i) slots[i].store(nullptr, std::memory_order_relaxed);
  }
  size_t Home(const Handle* handle) const {
    const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)) >> 3;
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask;
  }
  const size_t mask;
  const std::unique_ptr<std::atomic<const Handle*>[]> slots;
  Table* outgrown = nullptr;  // the table this one replaced, kept for readers
};

size_t HandleTable::Probe(const Table& table, const Handle* handle) {
  size_t i = table.Home(handle);
  for (;;) {
    const Handle* entry = table.slots[i].load(std::memory_order_relaxed);
    if (entry == handle || entry == nullptr) return i;
    i = (i + 1) & table.mask;
  }
}

bool HandleTable::Contains(const Handle* handle) const {
  if (handle == nullptr) return false;
  for (;;) {
    const uint32_t before = sequence_.load(std::memory_order_acquire);
    if ((before & 1) != 0) {
      std::this_thread::yield();  // the writer may be waiting for this core
      continue;
    }
    const Table* table = table_.load(std::memory_order_acquire);
    const bool found = table != nullptr && table->slots[Probe(*table, handle)].load(
                                               std::memory_order_relaxed) == handle;
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) == before) return found;
  }
}

void HandleTable::Grow() {
  Table* old = table_.load(std::memory_order_relaxed);
  size_t capacity = 64;
  while (capacity < 4 * (count_ + 1)) capacity *= 2;
  auto table = std::make_unique<Table>(capacity);
  if (old != nullptr) {
    for (size_t i = 0; i <= old->mask; ++i) {
      const Handle* entry = old->slots[i].load(std::memory_order_relaxed);
      if (entry != nullptr) {
        table->slots[Probe(*table, entry)].store(entry, std::memory_order_relaxed);
      }
    }
  }
  table->outgrown = old;
  // A reader that began on the old table sees the count change and retries.
  sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  table_.store(table.release(), std::memory_order_release);
  sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

bool HandleTable::Insert(const Handle* handle) {
  WriteGuard guard(flag_);
  Table* table = table_.load(std::memory_order_relaxed);
  if (table != nullptr) {
    const size_t i = Probe(*table, handle);
    if (table->slots[i].load(std::memory_order_relaxed) == handle) return false;
  }
  // At most half full, so that every probe ends at a free slot soon.
  if (table == nullptr || 2 * (count_ + 1) > table->mask + 1) {
    Grow();
    table = table_.load(std::memory_order_relaxed);
  }
  // Filling a free slot moves nothing: readers see the handle or not.
  table->slots[Probe(*table, handle)].store(handle, std::memory_order_release);
  ++count_;
  return true;
}

bool HandleTable::Erase(const Handle* handle) {
  WriteGuard guard(flag_);
  Table* table = table_.load(std::memory_order_relaxed);
  if (table == nullptr) return false;
  size_t hole = Probe(*table, handle);
  if (table->slots[hole].load(std::memory_order_relaxed) != handle) return false;
  sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  // Backward-shift deletion: entries after the hole whose home does not lie
  // cyclically in (hole, j] move into it, so no probe chain is broken.
  for (size_t j = (hole + 1) & table->mask;; j = (j + 1) & table->mask) {
    const Handle* entry = table->slots[j].load(std::memory_order_relaxed);
    if (entry == nullptr) break;
    const size_t home = table->Home(entry);
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (!stays) {
      table->slots[hole].store(entry, std::memory_order_relaxed);
      hole = j;
    }
  }
  table->slots[hole].store(nullptr, std::memory_order_relaxed);
  --count_;
  sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  return true;
}

Handle::~Handle() { registry_.Erase(this); }

void Handle::RegisterHandle(const Handle* handle) {
  try {
    if (!registry_.Insert(handle)) {
      VANTO_LOG(LS_WARNING) << "handle has been registered before";
    }
  } catch (const std::bad_alloc&) {
    VANTO_LOG(LS_ERROR) << "handle registration failed: out of memory";
  }
}

void Handle::UnregisterHandle(const Handle* handle) {
  if (!registry_.Erase(handle)) {
    VANTO_LOG(LS_WARNING) << "handle has not been registered before";
  }
}

}  // namespace dnn
}  // namespace vanto
