// Process-wide accelerator resources prepared by loading, and each file's
// placeholder image.
#include "qxm/resources.h"

#include <dlfcn.h>
#include <pthread.h>
#include <string.h>

#include <array>

#include "cnn_intf.h"
#include "core/config.h"
#include "core/memory.h"
#include "core/report.h"
#include "qxm/slots.h"

namespace {

// ---- Snippet byte tables (hexadecimal, memory order) ------------------------

template <size_t N>
struct HexBytes {
  // Zero-initialized, so each byte is defined before FromHex fills it.
  std::array<uint8_t, N> bytes{};
};

// Lowercase digits 'a' to 'f' map to 10 to 15, and anything below 'a' is read as a decimal digit.
constexpr uint8_t HexDigit(char c) {
  return static_cast<uint8_t>(c >= 'a' ? c - 'a' + 10 : c - '0');
}

// N bytes from a text of 2N hexadecimal digits (the literal's NUL aside).
template <size_t L>
constexpr HexBytes<(L - 1) / 2> FromHex(const char (&text)[L]) {
  // L counts the closing NUL, so 2N digits give L = 2N + 1. For example, "0a1b" has L = 5 and
  // yields 2 bytes.
  static_assert((L - 1) % 2 == 0, "whole bytes");
  HexBytes<(L - 1) / 2> out;
  for (size_t i = 0; i < (L - 1) / 2; ++i)
    out.bytes[i] = static_cast<uint8_t>(HexDigit(text[2 * i]) << 4 | HexDigit(text[2 * i + 1]));
  return out;
}

// Built at compile time. Their lengths are pinned by the static_asserts below and repeated in
// PreemptionFor and qxrtInternalGetCheckDoneInsts, so all three must change together.
constexpr auto kPreemptQ5 = FromHex(
    "0000400100000004000020000000008800000000000080200000400100140004"
    "0000250000000088000000000000802000000000000000000000000000000024"
    "0000400100000004000020000000008000000000000000220000400100140004"
    "0000250000000080000000000000002200000000000000000000000000000024");
constexpr auto kPreemptQ5A = FromHex(
    "0000a00000000004000020000000008800000000000080200000a00000140004"
    "008022000000008800000000000080200000a000002800040000250000000088"
    "00000000000080200000a000003c000400802700000000880000000000008020"
    "000000000000000000000000000000240000a000000000040000200000000080"
    "00000000000000220000a0000014000400802200000000800000000000000022"
    "0000a00000280004000025000000008000000000000000220000a000003c0004"
    "0080270000000080000000000000002200000000000000000000000000000024");
constexpr auto kPreemptR31 = FromHex(
    "062000000400000056000000006000400601000000f07ff91601000000100000"
    "260100f07ff10000360100000004000046010018000018005609000000000000"
    "00080400000000000f0000000000000005200000040000001500000000600040"
    "0501000000f07ff91501000000100000250100f07ff100003501000000040000"
    "4501001800001800550900000000000000080200000000000f00000000000000");
constexpr auto kCheckDoneQ5 = FromHex(
    "0004000000000004000000000000008000000000000000220804000000000004"
    "0000000000000088000000000000802000000000000000000000000000000024");
constexpr auto kCheckDoneQ5A = FromHex(
    "0002000000000004000000000000008000000000000000220402000000000004"
    "0000000000000088000000000000802000000000000000000000000000000024");
constexpr auto kCheckDoneR31 = FromHex(
    "05f0000000000000150000000080004005010000000000181511001000000000"
    "2501000000100000352100008000000055090000000000000008020000000000"
    "06f0000000000000560000000080004006010000000000181611003000100000"
    "2601000000100000362100008000000056190000000000000008040000000000"
    "00000000000000000f00000000000000");

static_assert(kPreemptQ5.bytes.size() == 128 && kPreemptQ5A.bytes.size() == 224 &&
                  kPreemptR31.bytes.size() == 160,
              "preemption snippet sizes");
static_assert(kCheckDoneQ5.bytes.size() == 64 && kCheckDoneQ5A.bytes.size() == 64 &&
                  kCheckDoneR31.bytes.size() == 144,
              "check-done snippet sizes");

// The table holds two snippets back to back, each of insts 8-byte instructions. Q5 gives 2 × 8 × 8
// = 128 bytes, Q5A 2 × 14 × 8 = 224, and R31 2 × 10 × 8 = 160.
struct PreemptionTable {
  const uint8_t* bytes;
  uint32_t length;
  uint32_t insts;  // per snippet
  uint32_t time_us[2];
};

// Returns false for any other march and leaves table unwritten.
bool PreemptionFor(uint32_t march, PreemptionTable* table) {
  switch (march) {
    case QXRT_MARCH_Q5:
      *table = {kPreemptQ5.bytes.data(), 128, 8, {91, 82}};
      return true;
    case QXRT_MARCH_Q5A:
      *table = {kPreemptQ5A.bytes.data(), 224, 14, {146, 132}};
      return true;
    case QXRT_MARCH_R31:
      *table = {kPreemptR31.bytes.data(), 160, 10, {1280, 765}};
      return true;
    default:
      return false;
  }
}

// ---- State -----------------------------------------------------------------

pthread_mutex_t g_snippet_lock = PTHREAD_MUTEX_INITIALIZER;
// Shared by every function below. Each reader and writer holds g_snippet_lock while touching it.
qxrt_load_resources_t g_resources = {};

// Holds g_snippet_lock for the enclosing scope and releases it on every return path.
class SnippetLock {
 public:
  SnippetLock() { pthread_mutex_lock(&g_snippet_lock); }
  ~SnippetLock() { pthread_mutex_unlock(&g_snippet_lock); }
  SnippetLock(const SnippetLock&) = delete;
  SnippetLock& operator=(const SnippetLock&) = delete;
};

void* AsPointer(uint64_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }
uint64_t AsAddress(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// New accelerator memory holding `length` bytes: `bytes`, or `fill` when
// bytes is null. Nothing is left behind on failure.
enumqxrtError PlaceInOpu(void** out, const uint8_t* bytes, uint8_t fill, uint32_t length) {
  // Order of steps: allocate the device block, get a staging buffer for it, fill that buffer, copy
  // it to the device, then release the staging buffer. If anything after the allocation fails, the
  // block is freed and out is not written.
  void* block = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalDeviceMalloc(&block, length, 0, QXRT_POOL_NONE));
  void* staging = nullptr;
  enumqxrtError status = qxrtInternalGetCpuStagingBuffer(&staging, length, 0, QXRT_POOL_NONE, block);
  if (status == qxrtSuccess) {
    if (bytes != nullptr) {
      memcpy(staging, bytes, length);
    } else {
      memset(staging, fill, length);
    }
    status = qxrtInternalCopyCpuToOpu(block, staging, length);
    qxrtInternalReleaseCpuStagingBuffer(staging);
  }
  if (status != qxrtSuccess) {
    qxrtInternalOpuMemFree(block);
    return QXRT_REPORT(status);
  }
  *out = block;
  return qxrtSuccess;
}

// dlerror is cleared first, so only this lookup's failure returns null.
template <typename Fn>
Fn LookUp(const char* symbol) {
  dlerror();
  void* found = dlsym(RTLD_DEFAULT, symbol);
  if (dlerror() != nullptr) return nullptr;
  return reinterpret_cast<Fn>(found);
}

}  // namespace

extern "C" {

const qxrt_freq_block_info_t qxrt_freq_block_info[QXRT_FREQ_BLOCK_COUNT] = {
    {602, 100000, 3008}, {62, 10000, 308}, {8, 1000, 38},
    {8, 100, 38},        {8, 10, 38},      {8, 1, 38},
};

// The copy is taken under the lock, so the caller sees all fields from one moment.
void qxrtInternalGetLoadResources(qxrt_load_resources_t* out) {
  SnippetLock lock;
  *out = g_resources;
}

void qxrtInternalSetClockThreshold(uint64_t threshold) {
  SnippetLock lock;
  g_resources.clock_threshold = threshold;
}

// Returns 1 only for driver versions 1.2.3 and above. For example, 1.2.2 gives 0, while 1.3.0 and
// 2.0.0 give 1. A missing or failing version call gives 0.
int qxrtInternalOpuDriverIsAtLeast1_2_3(void) {
  const auto version = LookUp<qx_opu_version_fn>(QX_OPU_VERSION_SYMBOL);
  uint32_t major = 0, minor = 0, patch = 0;
  if (version == nullptr || version(&major, &minor, &patch) != 0) return 0;
  if (major == 0) return 0;
  if (major == 1 && (minor < 2 || (minor == 2 && patch < 3))) return 0;
  return 1;
}

// Needs the 1.2.3 driver and the core-type symbol. The threshold is returned only for a positive
// type whose top four bits equal 1: 0x10000005 yields it, while 0x20000000 and negative values
// give 0.
uint64_t qxrtInternalGetOpuClockThreshold(int core) {
  if (!qxrtInternalOpuDriverIsAtLeast1_2_3()) return 0;
  using CoreTypeFn = uint32_t (*)(int);
  const auto core_type = LookUp<CoreTypeFn>("qx_opu_core_type");
  if (core_type == nullptr) return 0;
  const int32_t type = static_cast<int32_t>(core_type(core));
  return type > 0 && (static_cast<uint32_t>(type) >> 28) == 1 ? QXRT_CLOCK_THRESHOLD_HZ : 0;
}

// Marches other than Q5, Q5A and R31 succeed with nothing placed. Blocks already placed are
// skipped, so after a failure midway a later call fills only the missing ones. Each block is
// inst_count 8-byte instructions.
enumqxrtError qxrtInternalPrepareFreqReductionInsts(uint32_t march) {
  if (march != QXRT_MARCH_Q5 && march != QXRT_MARCH_Q5A && march != QXRT_MARCH_R31)
    return qxrtSuccess;  // no instruction size: nothing to place
  SnippetLock lock;
  for (uint32_t i = 0; i < QXRT_FREQ_BLOCK_COUNT; ++i) {
    if (g_resources.freq_blocks[i] != 0) continue;
    // The programs that lower a core's clock are fixed by the chip and not
    // known here: the blocks hold zero words of the right length.
    void* block = nullptr;
    QXRT_RETURN_IF_ERROR(PlaceInOpu(&block, nullptr, 0, qxrt_freq_block_info[i].inst_count * 8));
    g_resources.freq_blocks[i] = AsAddress(block);
  }
  return qxrtSuccess;
}

// Each entry is reset to 0, so a later prepare call places the blocks again.
void qxrtInternalFreeFreqReductionInsts(void) {
  SnippetLock lock;
  for (uint64_t& block : g_resources.freq_blocks) {
    qxrtInternalOpuMemFree(AsPointer(block));
    block = 0;
  }
}

// The first snippet's address marks that preparation is done, so repeat calls return at once. Both
// snippets share one block, and the second begins insts × 8 bytes in: block + 80 for R31.
enumqxrtError qxrtInternalPreparePreemptionInsts(uint32_t march) {
  SnippetLock lock;
  if (g_resources.preempt_snippets[0] != 0) return qxrtSuccess;
  PreemptionTable table;
  if (!PreemptionFor(march, &table)) return qxrtSuccess;
  void* block = nullptr;
  QXRT_RETURN_IF_ERROR(PlaceInOpu(&block, table.bytes, 0, table.length));
  g_resources.preempt_snippets[0] = AsAddress(block);
  g_resources.preempt_snippets[1] = AsAddress(block) + uint64_t{table.insts} * 8;
  g_resources.preempt_inst_count = table.insts;
  g_resources.preempt_time_us[0] = table.time_us[0];
  g_resources.preempt_time_us[1] = table.time_us[1];
  return qxrtSuccess;
}

// Each of the three resources is placed only while its address is 0. A failure keeps the ones
// already placed, and a later call retries the rest. The echo region is filled with 0xFF, while
// the check-done region is left as allocated.
enumqxrtError qxrtInternalPrepareCheckDoneResources(void) {
  SnippetLock lock;
  if (g_resources.check_done_insts == 0) {
    const uint8_t* insts = nullptr;
    uint32_t length = 0;
    QXRT_RETURN_IF_ERROR(qxrtInternalGetCheckDoneInsts(&insts, &length, qxrtInternalGetMarch()));
    void* block = nullptr;
    QXRT_RETURN_IF_ERROR(PlaceInOpu(&block, insts, 0, length));
    g_resources.check_done_insts = AsAddress(block);
    g_resources.check_done_length = length;
  }
  if (g_resources.check_done_region == 0) {
    void* region = nullptr;
    QXRT_RETURN_IF_ERROR(
        qxrtInternalDeviceMalloc(&region, QXRT_CHECK_DONE_REGION_SIZE, 0, QXRT_POOL_NONE));
    g_resources.check_done_region = AsAddress(region);
  }
  if (g_resources.echo_region == 0) {
    void* echo = nullptr;
    QXRT_RETURN_IF_ERROR(PlaceInOpu(&echo, nullptr, 0xFF, QXRT_CHECK_DONE_REGION_SIZE));
    g_resources.echo_region = AsAddress(echo);
  }
  return qxrtSuccess;
}

// Runs under the model-file lock. Luma is 32 pixels wide at one byte each: 32 × 32 = 1024 bytes
// for Q5 and Q5A, and 32 × 2 = 64 for R31. Chroma is half that, filled with 0x80. Other known
// marches succeed with nothing placed. If the chroma placement fails, the luma block is freed and
// the record is left unchanged.
enumqxrtError qxrtInternalCreateQxmPlaceholderImage(uint32_t slot) {
  qxrtInternalLockQXM();
  qxrt_qxm_slot_t* record = qxrtInternalGetQxmSlot(slot);
  enumqxrtError status = qxrtSuccess;
  uint32_t luma_size = 0, height = 0;
  const uint32_t march = qxrtInternalGetMarch();
  if (record == nullptr) {
    status = QXRT_REPORT(qxrtErrorIllegalQXMHandle);
  } else if (march == QXRT_MARCH_Q5 || march == QXRT_MARCH_Q5A) {
    luma_size = 1024;
    height = 32;
  } else if (march == QXRT_MARCH_R31) {
    luma_size = 64;
    height = 2;
  } else if (march == QXRT_MARCH_UNKNOWN) {
    status = QXRT_REPORT(qxrtErrorForDeveloper);
  }
  if (status == qxrtSuccess && luma_size != 0) {
    void* luma = nullptr;
    void* chroma = nullptr;
    status = PlaceInOpu(&luma, nullptr, 0, luma_size);
    if (status == qxrtSuccess) status = PlaceInOpu(&chroma, nullptr, 0x80, luma_size / 2);
    if (status == qxrtSuccess) {
      record->placeholder_luma = AsAddress(luma);
      record->placeholder_chroma = AsAddress(chroma);
      record->placeholder_height = height;
      record->placeholder_width = 32;
    } else {
      qxrtInternalOpuMemFree(luma);
      status = QXRT_REPORT(status);
    }
  }
  qxrtInternalUnlockQXM();
  return status;
}

// Frees both planes and zeroes the four fields under the model-file lock. An unknown slot is
// reported and nothing is freed.
enumqxrtError qxrtInternalFreeQxmPlaceholderImage(uint32_t slot) {
  qxrtInternalLockQXM();
  qxrt_qxm_slot_t* record = qxrtInternalGetQxmSlot(slot);
  if (record == nullptr) {
    qxrtInternalUnlockQXM();
    return QXRT_REPORT(qxrtErrorIllegalQXMHandle);
  }
  qxrtInternalOpuMemFree(AsPointer(record->placeholder_luma));
  qxrtInternalOpuMemFree(AsPointer(record->placeholder_chroma));
  record->placeholder_luma = record->placeholder_chroma = 0;
  record->placeholder_height = record->placeholder_width = 0;
  qxrtInternalUnlockQXM();
  return qxrtSuccess;
}

// The lengths match the static_asserts on the tables. An unknown march is reported.
enumqxrtError qxrtInternalGetCheckDoneInsts(const uint8_t** insts, uint32_t* length,
                                            uint32_t march) {
  switch (march) {
    case QXRT_MARCH_Q5:
      *insts = kCheckDoneQ5.bytes.data();
      *length = 64;
      return qxrtSuccess;
    case QXRT_MARCH_Q5A:
      *insts = kCheckDoneQ5A.bytes.data();
      *length = 64;
      return qxrtSuccess;
    case QXRT_MARCH_R31:
      *insts = kCheckDoneR31.bytes.data();
      *length = 144;
      return qxrtSuccess;
    default:
      return QXRT_REPORT(qxrtErrorFunctionNotImplemented);
  }
}

enumqxrtError qxrtInternalGetPreemptionInsts(const uint8_t** insts, uint32_t* length,
                                             uint32_t march) {
  PreemptionTable table;
  // Unlike the check-done query, an unknown march here returns qxrtErrorFunctionNotImplemented
  // without a report.
  if (!PreemptionFor(march, &table)) return qxrtErrorFunctionNotImplemented;
  *insts = table.bytes;
  *length = table.length;
  return qxrtSuccess;
}

// 64 bytes per record and two records per ri_id. For example, ri_id 3 and slot 1 give 64 × 7 =
// 448.
uint32_t qxrtInternalGetCheckDoneRecordOffset(uint32_t ri_id, uint32_t slot) {
  return 64 * (2 * ri_id + slot);
}

}  // extern "C"
