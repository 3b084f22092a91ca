// The process-wide code cache of generated instruction streams.
#include "core/code_cache.h"

#include <pthread.h>
#include <string.h>

#include <atomic>

#include "core/config.h"
#include "core/dyn_array.h"
#include "core/memory.h"
#include "core/report.h"

namespace {

// Keeps one process-wide list of generated instruction streams, each found by a fixed array of key
// words, under a single mutex, and counts their bytes against a configured limit. The list is
// created on first use by whichever call comes first. A search scans circularly from the last hit.
// Recording appends an entry only while the running total stays within the limit. Cleaning by slot
// drops every entry whose first key word equals the slot, and a full clean frees owned code and
// destroys the list.
constexpr uint32_t kInitialCapacity = 64;

struct CodeCache {
  qxrt_dyn_array_t entries;  // of qxrt_code_cache_entry_t, host memory
  uint8_t initialised;
  pthread_mutex_t mutex;
  // Written only under the mutex but atomic, so the size query can read it without locking.
  std::atomic<uint32_t> total_size;  // bytes counted against the limit
  uint32_t last_hit;                 // index found by the last successful search
};

// Constant initialisation makes the mutex usable before qxrtInternalInitCodeCache runs.
CodeCache qxrt_code_cache = {{}, 0, PTHREAD_MUTEX_INITIALIZER, {0}, 0};

class CacheLock {
 public:
  CacheLock() { pthread_mutex_lock(&qxrt_code_cache.mutex); }
  ~CacheLock() { pthread_mutex_unlock(&qxrt_code_cache.mutex); }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;
};

// Creates the entry array on first use. When its storage cannot be had, the
// array's report stands and the cache goes on with an empty array.
void EnsureCreated() {
  if (qxrt_code_cache.initialised) return;
  qxrtInternalDynArrayCreate(&qxrt_code_cache.entries, sizeof(qxrt_code_cache_entry_t),
                             kInitialCapacity);
  qxrt_code_cache.initialised = 1;
}

qxrt_code_cache_entry_t* Entries() {
  return static_cast<qxrt_code_cache_entry_t*>(qxrt_code_cache.entries.data);
}

bool KeyEquals(const qxrt_code_cache_entry_t& entry, const uint32_t* key) {
  return memcmp(entry.key, key, sizeof(entry.key)) == 0;
}

}  // namespace

extern "C" {

// Resets the flag, mutex and total without locking and without freeing entries, so it must run
// while no other thread touches the cache.
void qxrtInternalInitCodeCache(void) {
  qxrt_code_cache.initialised = 0;
  const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
  qxrt_code_cache.mutex = fresh;
  qxrt_code_cache.total_size.store(0, std::memory_order_relaxed);
}

// A miss still returns success, with *code set to NULL and *size untouched. Keys are not unique,
// so the match found first from the last hit wins.
enumqxrtError qxrtInternalSearchCodeCache(void** code, uint32_t* size,
                                          const uint32_t key[QXRT_CODE_CACHE_KEY_WORDS]) {
  if (code == nullptr || size == nullptr || key == nullptr) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  CacheLock lock;
  EnsureCreated();
  *code = nullptr;
  const uint32_t count = qxrt_code_cache.entries.count;
  if (count == 0) return qxrtSuccess;
  // Circular scan from the last hit; a stale last hit starts at entry 0.
  const uint32_t start = qxrt_code_cache.last_hit < count ? qxrt_code_cache.last_hit : 0;
  uint32_t i = start;
  do {
    const qxrt_code_cache_entry_t& entry = Entries()[i];
    if (KeyEquals(entry, key)) {
      *code = entry.code;
      *size = entry.size;
      qxrt_code_cache.last_hit = i;
      return qxrtSuccess;
    }
    i = i + 1 == count ? 0 : i + 1;
  } while (i != start);
  return qxrtSuccess;
}

enumqxrtError qxrtInternalRecordCodeCache(void* code, uint32_t size,
                                          const uint32_t key[QXRT_CODE_CACHE_KEY_WORDS],
                                          uint8_t owned) {
  if (key == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  CacheLock lock;
  EnsureCreated();
  const uint32_t total = qxrt_code_cache.total_size.load(std::memory_order_relaxed);
  // The sum is taken in 64 bits so that a total near 2^32 plus size cannot wrap below the limit.
  // This refusal is returned without a report.
  if (static_cast<uint64_t>(total) + size > qxrt::CodeCacheLimit()) {
    return qxrtErrorMemoryAllocationFail;
  }
  qxrt_code_cache_entry_t entry = {};
  memcpy(entry.key, key, sizeof(entry.key));
  entry.code = code;
  entry.size = size;
  entry.owned = owned;
  const enumqxrtError status = qxrtInternalDynArrayPushBack(&qxrt_code_cache.entries, &entry);
  if (status != qxrtSuccess) return status;  // nothing was added
  // The total grows only after the push succeeded, so a failed push leaves it unchanged.
  qxrt_code_cache.total_size.store(total + size, std::memory_order_release);
  QXRT_LOG_INFO(1, "code cache size increased to %u\n", total + size);
  return qxrtSuccess;
}

enumqxrtError qxrtInternalCleanCodeCacheByQxmId(uint32_t slot) {
  CacheLock lock;
  EnsureCreated();
  uint32_t i = 0;
  // The index stays put after an erase, so the entry that then takes index i is checked next.
  while (i < qxrt_code_cache.entries.count) {
    const qxrt_code_cache_entry_t entry = Entries()[i];
    if (entry.key[0] != slot) {
      ++i;
      continue;
    }
    // Every dropped entry leaves the total; only owned code is released.
    const uint32_t total = qxrt_code_cache.total_size.load(std::memory_order_relaxed) - entry.size;
    qxrt_code_cache.total_size.store(total, std::memory_order_release);
    if (entry.owned) {
      qxrtInternalOpuMemFree(entry.code);
      QXRT_LOG_INFO(1, "code cache size DEcreased to %u\n", total);
    }
    // last_hit may now be at or past the count; the search then starts at entry 0.
    qxrtInternalDynArrayErase(&qxrt_code_cache.entries, i);
  }
  return qxrtSuccess;
}

enumqxrtError qxrtInternalCleanAllCodeCache(void) {
  CacheLock lock;
  // The list was never created, so there is nothing to free.
  if (!qxrt_code_cache.initialised) return qxrtSuccess;
  for (uint32_t i = 0; i < qxrt_code_cache.entries.count; ++i) {
    if (Entries()[i].owned) qxrtInternalOpuMemFree(Entries()[i].code);
  }
  const enumqxrtError status = qxrtInternalDynArrayDestroy(&qxrt_code_cache.entries);
  qxrt_code_cache.initialised = 0;
  // The next use of the cache creates the list afresh, because the flag is cleared.
  qxrt_code_cache.total_size.store(0, std::memory_order_release);
  qxrt_code_cache.last_hit = 0;
  return status;
}

enumqxrtError qxrtInternalGetCodeCacheSize(uint32_t* size) {
  if (size == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  *size = qxrt_code_cache.total_size.load(std::memory_order_acquire);
  return qxrtSuccess;
}

uint32_t qxrtInternalGetCodeCacheLimit(void) { return qxrt::CodeCacheLimit(); }

}  // extern "C"
