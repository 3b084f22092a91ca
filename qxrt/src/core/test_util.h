// Helpers shared by the core's tests (header only; not part of the library).
#ifndef QXRT_CORE_TEST_UTIL_H_
#define QXRT_CORE_TEST_UTIL_H_

#include <regex.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cnn_intf.h"
#include "qxrt/qxrt_core.h"

namespace qxrt_test {

// POSIX extended regular expression search; groups receive the captures.
inline bool Matches(const std::string& text, const std::string& pattern,
                    std::vector<std::string>* groups = nullptr) {
  regex_t re;
  if (regcomp(&re, pattern.c_str(), REG_EXTENDED) != 0) return false;
  regmatch_t m[10];
  const bool found = regexec(&re, text.c_str(), 10, m, 0) == 0;
  if (found && groups != nullptr) {
    groups->clear();
    for (int i = 1; i < 10 && m[i].rm_so >= 0; ++i) {
      groups->push_back(text.substr(m[i].rm_so, m[i].rm_eo - m[i].rm_so));
    }
  }
  regfree(&re);
  return found;
}

// Occurrences of needle in text.
inline size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A failure report of status name, any line.
inline std::string ReportPattern(const std::string& name) {
  return name + "\nfile=[0-9a-f]{40}\n[0-9]+\n";
}

// Memory hooks over the driver that count calls, can fail and can be slow.
struct HookStats {
  int opu_allocs = 0;
  int cpu_allocs = 0;
  int opu_frees = 0;
  int cpu_frees = 0;
  int memcpys = 0;
  int fail_next_allocs = 0;  // the next n allocations of either kind fail
  bool fail_memcpy = false;
  useconds_t delay_us = 0;   // every call sleeps this long
};
inline HookStats hook_stats;

inline void* HookAllocWith(void* (*alloc)(uint32_t, uint32_t), int* counter, uint32_t size,
                           uint32_t flags) {
  if (hook_stats.delay_us != 0) usleep(hook_stats.delay_us);
  if (hook_stats.fail_next_allocs > 0) {
    --hook_stats.fail_next_allocs;
    return nullptr;
  }
  ++*counter;
  return alloc(size, flags);
}
inline void* HookOpuAlloc(uint32_t size, uint32_t flags) {
  return HookAllocWith(&opu_mem_alloc, &hook_stats.opu_allocs, size, flags);
}
inline void* HookCpuAlloc(uint32_t size, uint32_t flags) {
  return HookAllocWith(&opu_cpumem_alloc, &hook_stats.cpu_allocs, size, flags);
}
inline int HookOpuFree(void* addr) {
  if (hook_stats.delay_us != 0) usleep(hook_stats.delay_us);
  ++hook_stats.opu_frees;
  return opu_mem_free(addr);
}
inline int HookCpuFree(void* addr) {
  if (hook_stats.delay_us != 0) usleep(hook_stats.delay_us);
  ++hook_stats.cpu_frees;
  return opu_cpumem_free(addr);
}
inline int HookMemcpy(void* dst, const void* src, uint32_t size, uint32_t direction) {
  ++hook_stats.memcpys;
  if (hook_stats.fail_memcpy) return -1;
  return opu_memcpy(dst, src, size, direction);
}

// A configuration with the counting hooks.
inline qxrt_global_config_t CountingConfig(uint32_t march = QXRT_MARCH_UNKNOWN,
                                           uint8_t use_pool = 1, uint32_t unused_times = 64) {
  qxrt_global_config_t config = {};
  config.march = march;
  config.opu_mem_alloc_fn = &HookOpuAlloc;
  config.opu_cpumem_alloc_fn = &HookCpuAlloc;
  config.opu_mem_free_fn = &HookOpuFree;
  config.opu_cpumem_free_fn = &HookCpuFree;
  config.opu_memcpy_fn = &HookMemcpy;
  config.use_memory_pool = use_pool;
  config.free_mem_cache_after_unused_times = unused_times;
  return config;
}

}  // namespace qxrt_test

#endif  // QXRT_CORE_TEST_UTIL_H_
