// The process-wide configuration, its switches, the host-memory hooks, the
// timed driver calls and the runtime's start-up initialisation.
#include "core/config.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "core/code_cache.h"
#include "core/memory.h"
#include "core/report.h"

extern "C" {

// Fields in record order: march, the five driver hooks (null here, filled by the start-up
// constructor), use_memory_pool 1 and free_mem_cache_after_unused_times 64.
qxrt_global_config_t qxrt_global_config = {
    QXRT_MARCH_UNKNOWN, nullptr, nullptr, nullptr, nullptr, nullptr, 1, 64,
};
// Start values: unified address space 1, accelerator memory cacheable 1, heap cacheable 0, memory
// protection 1.
qxrt_memory_flags_t qxrt_memory_flags = {{1}, {1}, {0}, {1}};
// Stays 0 until qxrtSetGlobalConfig finds QXRT_CODE_CACHE_SIZE in the environment.
std::atomic<uint32_t> qxrt_code_cache_limit{0};
// Set to 1 by the first successful qxrtSetGlobalConfig; from then on a different pool byte is
// refused.
std::atomic<uint8_t> qxrt_config_is_set{0};
std::atomic<uint64_t> qxrt_opu_mem_time_threshold_us{0};
qxrt_memory_hook_t qxrt_memory_hook = {};
// Null until qxrtInternalProbeFcRunning finds the symbol.
std::atomic<qx_opu_core_is_fc_running_fn> qxrt_opu_core_is_fc_running{nullptr};

}  // extern "C"

namespace {

// g_config_mutex serialises qxrtSetGlobalConfig and other holders of the configuration lock,
// g_hook_mutex only qxrtSetGlobalMemoryHook; readers take neither.
pthread_mutex_t g_config_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_hook_mutex = PTHREAD_MUTEX_INITIALIZER;
// Set by the test-only split-address switch; survives later configuration.
std::atomic<bool> g_split_forced{false};

// The GCC atomic builtins let the plain fields of the C-layout records be read and written
// atomically without changing their types.
template <typename T>
T LoadRelaxed(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
template <typename T>
void StoreRelaxed(T& field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}
// Fills a null hook with its default.
template <typename T, typename U>
void FillIfNull(T& field, U fallback) {
  // The load and the store are two separate atomic steps, not one exchange.
  if (LoadRelaxed(field) == nullptr) StoreRelaxed(field, static_cast<T>(fallback));
}

// Exact, case-sensitive match; an unset variable never matches.
bool EnvEquals(const char* name, const char* text) {
  const char* value = getenv(name);
  return value != nullptr && strcmp(value, text) == 0;
}

// Only unknown, Q5, Q5A and R31 give a unified address space; any other value, unrecognised ones
// included, gives 0, and the test switch forces 0 whatever the march.
void UpdateUnifiedAddressSpace(uint32_t march) {
  const bool unified = march == QXRT_MARCH_UNKNOWN || march == QXRT_MARCH_Q5 ||
                       march == QXRT_MARCH_Q5A || march == QXRT_MARCH_R31;
  qxrt_memory_flags.unified_address_space.store(
      unified && !g_split_forced.load(std::memory_order_relaxed) ? 1 : 0,
      std::memory_order_relaxed);
}

// QXRT_CODE_CACHE_SIZE in KiB; 0 (off) for text without a number, a negative
// value or one whose byte count does not fit in 32 bits.
uint32_t ParseCodeCacheLimit(const char* text) {
  // strtoll reads leading digits only, so "abc" gives 0 and is turned off. The bound is UINT32_MAX
  // >> 10 = 4194303 KiB, which shifts to 4294966272 bytes; 4194304 KiB would be 2^32 and is
  // refused. Out-of-range text saturates at LLONG_MAX, above the bound, so it is off too.
  const long long kib = strtoll(text, nullptr, 10);
  if (kib <= 0 || kib > static_cast<long long>(UINT32_MAX >> 10)) return 0;
  return static_cast<uint32_t>(kib) << 10;
}

// QXRT_TIME_US_OPU_MEM with automatic base; keeps the threshold on bad text.
void ReadTimingThreshold() {
  static constexpr const char kName[] = "QXRT_TIME_US_OPU_MEM";
  const char* text = getenv(kName);
  if (text == nullptr) return;
  char* end = nullptr;
  errno = 0;
  // Base 0 takes "0x100" as 256 and "010" as octal 8. end == text catches text without digits,
  // errno catches values past long long, and a negative value is refused; in each case the old
  // threshold stays.
  const long long value = strtoll(text, &end, 0);
  if (end == text || errno != 0 || value < 0) {
    QXRT_LOG_ERROR("Invalid value to %s\n", kName);
    return;
  }
  const uint64_t threshold = static_cast<uint64_t>(value);
  QXRT_LOG_INFO(1,
                "Will hook opu_mem_alloc/opucpu_mem_alloc/opu_mem_free/opucpu_mem_free() for "
                "timing. Will warn if any of them takes more than %lu us\n",
                static_cast<unsigned long>(threshold));
  qxrt_opu_mem_time_threshold_us.store(threshold, std::memory_order_relaxed);
}

uint64_t TimingThreshold() { return qxrt_opu_mem_time_threshold_us.load(std::memory_order_relaxed); }

// Monotonic time, so wall-clock changes cannot distort the measured durations.
double NowNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Stores the microseconds since start_ns; true when they exceed the threshold.
bool AboveThreshold(double start_ns, uint64_t threshold, double* elapsed_us) {
  *elapsed_us = (NowNs() - start_ns) / 1000.0;
  // Strictly greater: a call taking exactly the threshold is not reported.
  return *elapsed_us > static_cast<double>(threshold);
}

// AllocFn and FreeFn read one hook field through a member pointer and fall back to the driver's
// function while that field is null.
qxrt_opu_alloc_fn_t AllocFn(qxrt_opu_alloc_fn_t qxrt_global_config_t::*field,
                            qxrt_opu_alloc_fn_t fallback) {
  const qxrt_opu_alloc_fn_t fn = LoadRelaxed(qxrt_global_config.*field);
  return fn != nullptr ? fn : fallback;
}
qxrt_opu_free_fn_t FreeFn(qxrt_opu_free_fn_t qxrt_global_config_t::*field,
                          qxrt_opu_free_fn_t fallback) {
  const qxrt_opu_free_fn_t fn = LoadRelaxed(qxrt_global_config.*field);
  return fn != nullptr ? fn : fallback;
}

void* TimedAlloc(const char* what, qxrt_opu_alloc_fn_t fn, uint32_t size, uint32_t flags) {
  const uint64_t threshold = TimingThreshold();
  // With timing off the hook is called directly, without reading the clock.
  if (threshold == 0) return fn(size, flags);
  const double start = NowNs();
  void* addr = fn(size, flags);
  double elapsed = 0;
  if (AboveThreshold(start, threshold, &elapsed)) {
    // Size and flags are printed as int and the address as a decimal unsigned long.
    printf("The time of %s() is above the threshold %lu us: time=%.3fus, size=%d, flag=%d, "
           "addr=%lu\n",
           what, static_cast<unsigned long>(threshold), elapsed, static_cast<int>(size),
           static_cast<int>(flags), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(addr)));
  }
  return addr;
}

void TimedFree(const char* what, qxrt_opu_free_fn_t fn, void* addr) {
  const uint64_t threshold = TimingThreshold();
  if (threshold == 0) {
    fn(addr);
    return;
  }
  const double start = NowNs();
  fn(addr);
  double elapsed = 0;
  if (AboveThreshold(start, threshold, &elapsed)) {
    printf("The time of %s() is above the threshold %lu us: time=%.3fus, addr=%lu\n", what,
           static_cast<unsigned long>(threshold), elapsed,
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(addr)));
  }
}

}  // namespace

extern "C" {

// Runs at start-up and on every qxrtSetGlobalConfig, so QXRT_TIME_US_OPU_MEM is read again each
// time.
void InitGlobalConfigMemoryApiFromNullptr(void) {
  FillIfNull(qxrt_global_config.opu_mem_alloc_fn, &opu_mem_alloc);
  FillIfNull(qxrt_global_config.opu_cpumem_alloc_fn, &opu_cpumem_alloc);
  FillIfNull(qxrt_global_config.opu_mem_free_fn, &opu_mem_free);
  FillIfNull(qxrt_global_config.opu_cpumem_free_fn, &opu_cpumem_free);
  FillIfNull(qxrt_global_config.opu_memcpy_fn, &opu_memcpy);
  ReadTimingThreshold();
}

void InitGlobalMemoryHookFromNullptr(void) {
  FillIfNull(qxrt_memory_hook.malloc_fn, &malloc);
  FillIfNull(qxrt_memory_hook.free_fn, &free);
  FillIfNull(qxrt_memory_hook.calloc_fn, &calloc);
  FillIfNull(qxrt_memory_hook.realloc_fn, &realloc);
}

// The error is returned and logged; callers decide whether to go on.
int qxrtInternalLockGlobalConfig(void) {
  const int err = pthread_mutex_lock(&g_config_mutex);
  if (err != 0) QXRT_LOG_ERROR("lock global config failed!\n");
  return err;
}

int qxrtInternalUnlockGlobalConfig(void) {
  const int err = pthread_mutex_unlock(&g_config_mutex);
  if (err != 0) QXRT_LOG_ERROR("unlock global config failed!\n");
  return err;
}

enumqxrtError qxrtSetGlobalConfig(const qxrt_global_config_t* config) {
  // A NULL configuration is reported as qxrtErrorMemoryOverflow and leaves every field and
  // qxrt_config_is_set as they were.
  if (config == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  qxrtInternalLockGlobalConfig();  // a failure is logged; the call goes on
  // Pooling is chosen once per process.
  if (qxrt_config_is_set.load(std::memory_order_relaxed) != 0 &&
      config->use_memory_pool != LoadRelaxed(qxrt_global_config.use_memory_pool)) {
    // The lock is released before the error returns; nothing has been stored yet, so the earlier
    // configuration stays whole.
    qxrtInternalUnlockGlobalConfig();
    return QXRT_REPORT(qxrtErrorInvalidConfig);
  }
  // Hooks are copied as given, nulls included; the call a few steps below fills the nulls with the
  // driver's functions.
  StoreRelaxed(qxrt_global_config.opu_mem_alloc_fn, config->opu_mem_alloc_fn);
  StoreRelaxed(qxrt_global_config.opu_cpumem_alloc_fn, config->opu_cpumem_alloc_fn);
  StoreRelaxed(qxrt_global_config.opu_mem_free_fn, config->opu_mem_free_fn);
  StoreRelaxed(qxrt_global_config.opu_cpumem_free_fn, config->opu_cpumem_free_fn);
  StoreRelaxed(qxrt_global_config.opu_memcpy_fn, config->opu_memcpy_fn);
  StoreRelaxed(qxrt_global_config.use_memory_pool, config->use_memory_pool);
  StoreRelaxed(qxrt_global_config.free_mem_cache_after_unused_times,
               config->free_mem_cache_after_unused_times);
  // The march is stored last with release order, so a thread that reads it through
  // qxrtInternalGetMarch also sees the fields stored before it.
  __atomic_store_n(&qxrt_global_config.march, config->march, __ATOMIC_RELEASE);

  InitGlobalConfigMemoryApiFromNullptr();
  // Uses the configured march directly, even a value outside the known list.
  UpdateUnifiedAddressSpace(config->march);

  // Each switch moves its flag one way only.
  if (EnvEquals("QXRT_CACHEABLE", "false")) {
    // Only the exact text "false" clears it; other text leaves the flag as it is, and nothing here
    // sets it back to 1.
    qxrt_memory_flags.opu_mem_cacheable.store(0, std::memory_order_relaxed);
  }
  if (EnvEquals("QXRT_HEAP_CACHEABLE", "true")) {
    qxrt_memory_flags.heap_cacheable.store(1, std::memory_order_relaxed);
  }
  if (EnvEquals("QXRT_MEMORY_PROTECT", "false")) {
    qxrt_memory_flags.memory_protect.store(0, std::memory_order_relaxed);
  }
  if (const char* text = getenv("QXRT_CODE_CACHE_SIZE")) {
    // Without the variable the previous limit stays; with unusable text the cache is turned off.
    qxrt_code_cache_limit.store(ParseCodeCacheLimit(text), std::memory_order_relaxed);
  }

  // Marked only after every store, so the pooling check of later calls compares against a
  // completed configuration.
  qxrt_config_is_set.store(1, std::memory_order_relaxed);
  qxrtInternalUnlockGlobalConfig();
  return qxrtSuccess;
}

enumqxrtError qxrtSetGlobalMemoryHook(const qxrt_memory_hook_t* hook) {
  if (hook == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  pthread_mutex_lock(&g_hook_mutex);
  StoreRelaxed(qxrt_memory_hook.malloc_fn, hook->malloc_fn);
  StoreRelaxed(qxrt_memory_hook.free_fn, hook->free_fn);
  StoreRelaxed(qxrt_memory_hook.calloc_fn, hook->calloc_fn);
  StoreRelaxed(qxrt_memory_hook.realloc_fn, hook->realloc_fn);
  // The reserved bytes are copied verbatim.
  memcpy(qxrt_memory_hook.reserved, hook->reserved, sizeof(hook->reserved));
  // After this, each of the four entries is non-null: nulls from the caller become the C library's
  // functions.
  InitGlobalMemoryHookFromNullptr();
  pthread_mutex_unlock(&g_hook_mutex);
  return qxrtSuccess;
}

void* qxrtInternalHookMalloc(size_t size) {
  const auto fn = LoadRelaxed(qxrt_memory_hook.malloc_fn);
  // Falls back to malloc while the entry is still null, before the start-up constructor has filled
  // it.
  return fn != nullptr ? fn(size) : malloc(size);
}

void* qxrtInternalHookCalloc(size_t count, size_t size) {
  const auto fn = LoadRelaxed(qxrt_memory_hook.calloc_fn);
  return fn != nullptr ? fn(count, size) : calloc(count, size);
}

void qxrtInternalHookFree(void* ptr) {
  // NULL is ignored and never reaches the hook.
  if (ptr == nullptr) return;
  const auto fn = LoadRelaxed(qxrt_memory_hook.free_fn);
  if (fn != nullptr) {
    fn(ptr);
  } else {
    free(ptr);
  }
}

void* qxrtInternalRawOpuMemAlloc(uint32_t size, uint32_t flags) {
  // The name is only used in the timing message.
  return TimedAlloc("opu_mem_alloc", AllocFn(&qxrt_global_config_t::opu_mem_alloc_fn, &opu_mem_alloc),
                    size, flags);
}

void* qxrtInternalRawOpuCpuMemAlloc(uint32_t size, uint32_t flags) {
  return TimedAlloc("opu_cpumem_alloc",
                    AllocFn(&qxrt_global_config_t::opu_cpumem_alloc_fn, &opu_cpumem_alloc), size,
                    flags);
}

void qxrtInternalRawOpuMemFree(void* addr) {
  TimedFree("opu_mem_free", FreeFn(&qxrt_global_config_t::opu_mem_free_fn, &opu_mem_free), addr);
}

void qxrtInternalRawOpuCpuMemFree(void* addr) {
  TimedFree("opu_cpumem_free", FreeFn(&qxrt_global_config_t::opu_cpumem_free_fn, &opu_cpumem_free),
            addr);
}

uint32_t qxrtInternalGetMarch(void) {
  // The acquire read pairs with the release store of the march in qxrtSetGlobalConfig.
  return __atomic_load_n(&qxrt_global_config.march, __ATOMIC_ACQUIRE);
}

uint32_t qxrtInternalSetMarchIfUnknown(uint32_t tag) {
  uint32_t expected = QXRT_MARCH_UNKNOWN;
  // The strong exchange succeeds only while the march is still unknown. On success expected keeps
  // QXRT_MARCH_UNKNOWN; on failure it receives the current march, so a return of
  // QXRT_MARCH_UNKNOWN means tag was stored.
  __atomic_compare_exchange_n(&qxrt_global_config.march, &expected, tag, false, __ATOMIC_ACQ_REL,
                              __ATOMIC_ACQUIRE);
  return expected;
}

void qxrtInternalProbeFcRunning(void) {
  qx_opu_core_is_fc_running_fn probe = nullptr;
  // dlopen(nullptr) gives the program's global symbol scope, so the symbol is found only in a
  // library loaded into that scope.
  if (void* self = dlopen(nullptr, RTLD_LAZY)) {
    probe = reinterpret_cast<qx_opu_core_is_fc_running_fn>(
        dlsym(self, QX_OPU_CORE_IS_FC_RUNNING_SYMBOL));
    dlclose(self);
  }
  // Each probe replaces the previous result, with null when the symbol is absent.
  qxrt_opu_core_is_fc_running.store(probe, std::memory_order_release);
}

void qxrtInternalSetSplitAddressSpaceForTest(int split) {
  // Re-evaluated at once with the current march, so the switch takes effect without a
  // configuration call.
  g_split_forced.store(split != 0, std::memory_order_relaxed);
  UpdateUnifiedAddressSpace(qxrtInternalGetMarch());
}

}  // extern "C"

namespace {

// Start-up initialisation of the runtime's process-wide state, in this order:
// memory pools, driver memory hooks and timing threshold, code cache, probe
// for running function calls, host-memory hooks. (The run-instance mutexes
// belong to the run-instance code.)
__attribute__((constructor)) void InitQxrtProcessState() {
  // Runs as a constructor, when the program or library is loaded, before any runtime call can use
  // this state.
  qxrtInternalInitMemoryPool(&qxrt_memory_pool_exact);
  qxrtInternalInitMemoryPool(&qxrt_memory_pool_near);
  InitGlobalConfigMemoryApiFromNullptr();
  qxrtInternalInitCodeCache();
  qxrtInternalProbeFcRunning();
  InitGlobalMemoryHookFromNullptr();
}

}  // namespace
