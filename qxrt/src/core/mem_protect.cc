// Page protection of CPU memory under the memory_protect switch.
#include <errno.h>
#include <string.h>
#include <sys/mman.h>

#include "core/config.h"
#include "core/memory.h"
#include "core/report.h"

namespace {

// Every alignment check and the whole-page trimming below are computed against this fixed
// 4096-byte page.
constexpr uintptr_t kPage = 4096;

enum class Scope { kAny, kUnifiedOnly };

// A null address and a memory_protect switch that is off both return success without touching
// memory. With kUnifiedOnly, a split address space does the same, so the wrappers report no
// failure in these cases.
enumqxrtError Protect(Scope scope, void* address, size_t length, int prot, int whole_pages_only) {
  if (address == nullptr || !qxrt::MemoryProtect()) return qxrtSuccess;
  if (scope == Scope::kUnifiedOnly && !qxrt::UnifiedAddressSpace()) return qxrtSuccess;
  return CpuMemoryProtect(address, length, prot, whole_pages_only);
}

}  // namespace

extern "C" {

enumqxrtError CpuMemoryProtect(void* address, size_t length, int prot, int whole_pages_only) {
  uintptr_t start = reinterpret_cast<uintptr_t>(address);
  if (whole_pages_only) {
    // Only the pages that lie wholly inside the range.
    const uintptr_t aligned = (start + kPage - 1) & ~(kPage - 1);
    const uintptr_t skipped = aligned - start;
    // A range that ends before the first aligned address contains no whole page; for example,
    // length 50 with skipped 100 succeeds with nothing protected.
    if (static_cast<int64_t>(length) < static_cast<int64_t>(skipped)) return qxrtSuccess;
    length = (length - skipped) & ~(kPage - 1);
    start = aligned;
  }
  // Zero length succeeds before the alignment checks, so even an unaligned address is accepted.
  // This also covers a trimmed range shorter than one page.
  if (length == 0) return qxrtSuccess;
  // Without whole_pages_only, the caller must pass a page-aligned start and length; nothing is
  // rounded.
  if (start % kPage != 0) {
    QXRT_LOG_ERROR("Page aligned address must be used\n");
    return QXRT_REPORT(qxrtErrorInvalidAddress);
  }
  if (length % kPage != 0) {
    QXRT_LOG_ERROR("Page aligned size must be used\n");
    return QXRT_REPORT(qxrtErrorInvalidAddress);
  }
  // Any mprotect failure, such as unknown protection bits, is logged with strerror and reported as
  // an invalid address.
  if (mprotect(reinterpret_cast<void*>(start), length, prot) != 0) {
    QXRT_LOG_ERROR("Fail to call mprotect(): %s\n", strerror(errno));
    return QXRT_REPORT(qxrtErrorInvalidAddress);
  }
  return qxrtSuccess;
}

enumqxrtError qxrtInternalProtectCpuMemory(void* address, size_t length, int prot,
                                           int whole_pages_only) {
  return Protect(Scope::kAny, address, length, prot, whole_pages_only);
}

enumqxrtError qxrtInternalProtectUnifiedMemory(void* address, size_t length, int prot,
                                               int whole_pages_only) {
  return Protect(Scope::kUnifiedOnly, address, length, prot, whole_pages_only);
}

enumqxrtError qxrtInternalSetCpuMemoryReadOnly(void* address, size_t length) {
  // The read-only and read-write wrappers always trim to whole pages, so neighbouring bytes that
  // share a page are never changed.
  return Protect(Scope::kAny, address, length, PROT_READ, 1);
}

enumqxrtError qxrtInternalSetUnifiedMemoryReadOnly(void* address, size_t length) {
  return Protect(Scope::kUnifiedOnly, address, length, PROT_READ, 1);
}

enumqxrtError qxrtInternalSetCpuMemoryReadWrite(void* address, size_t length) {
  return Protect(Scope::kAny, address, length, PROT_READ | PROT_WRITE, 1);
}

enumqxrtError qxrtInternalSetUnifiedMemoryReadWrite(void* address, size_t length) {
  return Protect(Scope::kUnifiedOnly, address, length, PROT_READ | PROT_WRITE, 1);
}

}  // extern "C"
