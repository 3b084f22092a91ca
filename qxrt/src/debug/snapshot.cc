// The runtime snapshot: the runtime's tables copied into one self-describing
// block for an outside debug tool.
#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "core/config.h"
#include "core/dyn_array.h"
#include "core/memory.h"
#include "core/report.h"
#include "debug/debug_call.h"
#include "qxm/heap.h"
#include "qxm/slots.h"
#include "qxrt/qxrt_debug.h"
#include "ri/ri_config.h"
#include "ri/ri_record.h"

namespace {

using qxrt::debug::DebugSlot;

constexpr uint32_t kMagicBytes = 16;
constexpr uint64_t kBlockStart = kMagicBytes + sizeof(qxrt_snapshot_header_t);
constexpr uint32_t kFirstPayloadCapacity = 1048576;
constexpr uint32_t kFirstEntryCapacity = 256;
constexpr uint64_t kFourGiB = uint64_t{1} << 32;

// Description block of a model file: the model count, and from byte 168 two
// addresses into the block per model.
constexpr uint32_t kModelCountOffset = 96;
constexpr uint32_t kModelAddressesOffset = 168;

static_assert(sizeof(qxrt_global_config_t) == 56, "configuration entry");
static_assert(sizeof(qxrt_heap_t) == 32, "heap entry");
// A slot entry is the slot record's first 152 bytes; the pointer to the
// query tables the runtime builds after them is not part of it.
constexpr uint32_t kSlotEntryBytes = 152;
static_assert(offsetof(qxrt_qxm_slot_t, tables) == kSlotEntryBytes, "model-file slot entry");
static_assert(sizeof(qxrt_memory_flags_t) == 4, "memory-flags entry");

// Descriptors and payloads as they are collected. A failed growth abandons
// the snapshot.
class Entries {
 public:
  ~Entries() {
    if (payloads_.data != nullptr || payloads_.capacity != 0)
      DebugSlot (&qxrt_debug_t::qxrtInternalDynArrayDestroy)(&payloads_);
    if (descriptors_.data != nullptr || descriptors_.capacity != 0)
      DebugSlot (&qxrt_debug_t::qxrtInternalDynArrayDestroy)(&descriptors_);
  }
  bool Create() {
    ok_ = qxrtInternalDynArrayCreate(&payloads_, 1, kFirstPayloadCapacity) == qxrtSuccess &&
          qxrtInternalDynArrayCreate(&descriptors_, sizeof(qxrt_snapshot_entry_t),
                                     kFirstEntryCapacity) == qxrtSuccess;
    return ok_;
  }
  bool ok() const { return ok_; }
  void Abandon() { ok_ = false; }

  // Room for a payload of length bytes under a new descriptor; null once
  // the snapshot is abandoned.
  uint8_t* Add(uint32_t kind, uint64_t length) {
    if (!ok_) return nullptr;
    void* descriptor = nullptr;
    void* payload = nullptr;
    ok_ = length < kFourGiB &&
          qxrtInternalDynArrayEmplaceBack(&descriptor, &descriptors_) == qxrtSuccess &&
          qxrtInternalDynArrayAppendN(&payload, &payloads_, static_cast<uint32_t>(length)) ==
              qxrtSuccess;
    if (!ok_) return nullptr;
    qxrt_snapshot_entry_t entry = {};
    entry.length = static_cast<uint32_t>(length);
    entry.kind = kind;
    memcpy(descriptor, &entry, sizeof entry);
    // An empty payload has no storage of its own: any non-null address will do.
    return payload != nullptr ? static_cast<uint8_t*>(payload) : &empty_;
  }
  void AddCopy(uint32_t kind, const void* data, uint32_t length) {
    uint8_t* at = Add(kind, length);
    if (at != nullptr && length != 0) memcpy(at, data, length);
  }

  uint32_t count() const { return descriptors_.count; }
  uint64_t payload_bytes() const { return payloads_.count; }
  const qxrt_snapshot_entry_t* descriptors() const {
    return static_cast<const qxrt_snapshot_entry_t*>(descriptors_.data);
  }
  const uint8_t* payloads() const { return static_cast<const uint8_t*>(payloads_.data); }

 private:
  qxrt_dyn_array_t payloads_ = {};
  qxrt_dyn_array_t descriptors_ = {};
  uint8_t empty_ = 0;
  bool ok_ = false;
};

void AddHeaps(Entries* entries) {
  for (const qxrt_heap_t& heap : qxrt_heap_table.heaps) {
    if (heap.size != 0) entries->AddCopy(QXRT_SNAPSHOT_HEAP, &heap, sizeof heap);
  }
}

// The description block with its model addresses turned into offsets from
// its start; a model count beyond the block rewrites only what lies in it.
void AddDescriptor(Entries* entries, const qxrt_qxm_slot_t& slot) {
  const uint32_t length = slot.descriptor != nullptr ? slot.descriptor_size : 0;
  uint8_t* copy = entries->Add(QXRT_SNAPSHOT_QXM_DESCRIPTOR, length);
  if (copy == nullptr || length == 0) return;
  memcpy(copy, slot.descriptor, length);
  if (length < kModelCountOffset + 4) return;
  uint32_t models = 0;
  memcpy(&models, copy + kModelCountOffset, 4);
  const uint64_t fit = length < kModelAddressesOffset ? 0 : (length - kModelAddressesOffset) / 16;
  const uint64_t words = 2 * (models < fit ? uint64_t{models} : fit);
  const uint64_t base = reinterpret_cast<uintptr_t>(slot.descriptor);
  for (uint64_t k = 0; k < words; ++k) {
    uint8_t* at = copy + kModelAddressesOffset + 8 * k;
    uint64_t address = 0;
    memcpy(&address, at, 8);
    address -= base;
    memcpy(at, &address, 8);
  }
}

void AddModelFiles(Entries* entries) {
  auto* table = static_cast<qxrt_qxm_slot_table_snapshot_t*>(
      qxrtInternalHookMalloc(sizeof(qxrt_qxm_slot_table_snapshot_t)));
  if (table == nullptr) {
    QXRT_REPORT(qxrtErrorMemoryAllocationFail);
    entries->Abandon();
    return;
  }
  qxrtInternalSnapshotQxmSlotTable(table);
  for (const qxrt_qxm_slot_t* slot : table->slots) {
    if (slot != nullptr) entries->AddCopy(QXRT_SNAPSHOT_QXM_SLOT, slot, kSlotEntryBytes);
  }
  for (const qxrt_qxm_slot_t* slot : table->slots) {
    if (slot != nullptr) AddDescriptor(entries, *slot);
  }
  qxrtInternalHookFree(table);
}

// Each record as it stands, with its per-output regions unless the outputs
// share one combined region.
void AddRunInstances(Entries* entries) {
  for (const qxrt_ri_record_t& ri : qxrt_ri_table) {
    uint32_t outputs = 0;
    if (ri.config.output_region_size == 0 && ri.config.output_spaces != nullptr &&
        qxrtGetOutputFeatureNumber(&outputs, ri.model) != qxrtSuccess) {
      outputs = 0;
    }
    const uint64_t spaces = uint64_t{outputs} * sizeof(qxrt_output_tensor_space_t);
    uint8_t* at = entries->Add(QXRT_SNAPSHOT_RI, sizeof ri + 4 + spaces);
    if (at == nullptr) return;
    memcpy(at, static_cast<const void*>(&ri), sizeof ri);
    memcpy(at + sizeof ri, &outputs, 4);
    if (spaces != 0) memcpy(at + sizeof ri + 4, ri.config.output_spaces, spaces);
  }
}

void AddMemoryFlags(Entries* entries) {
  const uint8_t flags[4] = {
      qxrt_memory_flags.unified_address_space.load(std::memory_order_relaxed),
      qxrt_memory_flags.opu_mem_cacheable.load(std::memory_order_relaxed),
      qxrt_memory_flags.heap_cacheable.load(std::memory_order_relaxed),
      qxrt_memory_flags.memory_protect.load(std::memory_order_relaxed),
  };
  entries->AddCopy(QXRT_SNAPSHOT_MEMORY_FLAGS, flags, sizeof flags);
}

// A memory input: its whole aligned feature data, at the address the
// instance holds for the feature (its first bound item's; the address query
// refuses instances of several passes, whose batches all repeat these bytes).
void AddMemoryImage(Entries* entries, const qxrt_ri_record_t& ri, uint32_t input,
                    qxrt_feature_handle_t feature) {
  uint32_t length = 0;
  const qxrt_ri_input_info_t* first = nullptr;
  if (qxrtGetFeatureAlignedTotalByteSize(&length, feature) != qxrtSuccess ||
      qxrtInternalRiGetBoundInputInfo(&first, &ri, input, 0) != qxrtSuccess ||
      first->feature_ptr == 0) {
    return;
  }
  const uint64_t address = first->feature_ptr;
  void* opu = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
  void* view = nullptr;
  if (DebugSlot(&qxrt_debug_t::qxrtInternalGetCpuStagingBuffer)(&view, length, 0, QXRT_POOL_NONE,
                                                                opu) != qxrtSuccess) {
    return;
  }
  if (DebugSlot(&qxrt_debug_t::qxrtInternalCopyOpuToCpu)(view, opu, length) == qxrtSuccess) {
    uint8_t* at = entries->Add(QXRT_SNAPSHOT_INPUT_IMAGE, uint64_t{4} + length);
    if (at != nullptr) {
      memcpy(at, &length, 4);
      if (length != 0) memcpy(at + 4, view, length);
    }
  }
  DebugSlot (&qxrt_debug_t::qxrtInternalReleaseCpuStagingBuffer)(view);
}

// A resizer or pyramid input: its NV12 image, H rows of Y and H / 2 rows of
// UV at the bound stride.
void AddNv12Image(Entries* entries, uint32_t ri_id, uint32_t input, uint32_t batch,
                  qxrt_feature_handle_t feature, const qxrt_ri_input_info_t& info) {
  uint32_t height = info.img_height;
  if (height == 0) {
    qxrt_dimension_t valid = {};
    if (qxrtGetFeatureValidDimension(&valid, feature) != qxrtSuccess) return;
    height = valid.h;
  }
  uint32_t stride = info.img_stride;
  if (stride == 0 && info.input_source == QXRT_INPUT_SOURCE_PYRAMID &&
      qxrtGetInputPyramidStride(&stride, feature) != qxrtSuccess) {
    stride = 0;
  }
  QXRT_LOG_WARN("Dump ri[%u] input[%u] batch[%u] yuv height = %u, stride = %u\n", ri_id, input,
                batch, height, stride);
  const uint64_t y_bytes = uint64_t{height} * stride;
  const uint64_t uv_bytes = uint64_t{height / 2} * stride;
  const uint64_t length = y_bytes + uv_bytes;
  if (length >= kFourGiB || info.y_ptr == 0 || info.uv_ptr == 0) return;
  if (length == 0) {
    const uint32_t empty = 0;
    entries->AddCopy(QXRT_SNAPSHOT_INPUT_IMAGE, &empty, sizeof empty);
    return;
  }
  void* buffer = nullptr;
  if (qxrt_opu_cpumem_alloc_wrapper(&buffer, static_cast<uint32_t>(length), 0, QXRT_POOL_NONE) !=
      qxrtSuccess) {
    return;
  }
  auto* bytes = static_cast<uint8_t*>(buffer);
  const auto copy = DebugSlot(&qxrt_debug_t::qxrtInternalCopyOpuToCpu);
  if (copy(bytes, reinterpret_cast<const void*>(static_cast<uintptr_t>(info.y_ptr)),
           static_cast<uint32_t>(y_bytes)) == qxrtSuccess &&
      copy(bytes + y_bytes, reinterpret_cast<const void*>(static_cast<uintptr_t>(info.uv_ptr)),
           static_cast<uint32_t>(uv_bytes)) == qxrtSuccess) {
    uint8_t* at = entries->Add(QXRT_SNAPSHOT_INPUT_IMAGE, 4 + length);
    if (at != nullptr) {
      const uint32_t l = static_cast<uint32_t>(length);
      memcpy(at, &l, 4);
      memcpy(at + 4, bytes, length);
    }
  }
  DebugSlot (&qxrt_debug_t::qxrtInternalOpuCpuMemFree)(buffer);
}

// The input images of one run instance, batch by batch within each input.
// Only the batches of an input's bound infos (its aligned N) have images.
void AddInputImages(Entries* entries, uint32_t ri_id) {
  if (ri_id >= QXRT_RI_COUNT) return;
  const qxrt_ri_record_t& ri = qxrt_ri_table[ri_id];
  if (ri.model == QXRT_RI_DUMMY_MODEL) {
    QXRT_LOG_WARN("skip dump input for roiresize jit ri\n");
    return;
  }
  uint32_t inputs = 0;
  const qxrt_feature_handle_t* handles = nullptr;
  if (qxrtGetInputFeatureNumber(&inputs, ri.model) != qxrtSuccess ||
      (inputs != 0 && qxrtGetInputFeatureHandles(&handles, ri.model) != qxrtSuccess)) {
    return;
  }
  for (uint32_t i = 0; i < inputs && entries->ok(); ++i) {
    qxrt_dimension_t aligned = {};
    if (qxrtGetFeatureAlignedDimension(&aligned, handles[i]) != qxrtSuccess) continue;
    const uint32_t batches = ri.batch_count < aligned.n ? ri.batch_count : aligned.n;
    for (uint32_t b = 0; b < batches && entries->ok(); ++b) {
      const qxrt_ri_input_info_t* info = nullptr;
      if (qxrtInternalRiGetBoundInputInfo(&info, &ri, i, b) != qxrtSuccess) break;
      switch (info->input_source) {
        case QXRT_INPUT_SOURCE_DDR:
          AddMemoryImage(entries, ri, i, handles[i]);
          break;
        case QXRT_INPUT_SOURCE_RESIZER:
        case QXRT_INPUT_SOURCE_PYRAMID:
          AddNv12Image(entries, ri_id, i, b, handles[i], *info);
          break;
        default:
          break;
      }
    }
  }
}

// The block: magic, header, descriptors with their offsets, payloads.
void* Assemble(const Entries& entries, uint32_t ri_id, uint32_t* size) {
  const uint32_t count = entries.count();
  const uint64_t descriptor_bytes = uint64_t{count} * sizeof(qxrt_snapshot_entry_t);
  const uint64_t length = kBlockStart + descriptor_bytes + entries.payload_bytes();
  if (length >= kFourGiB) return nullptr;
  auto* block = static_cast<uint8_t*>(qxrtInternalHookMalloc(length));
  if (block == nullptr) {
    QXRT_REPORT(qxrtErrorMemoryAllocationFail);
    return nullptr;
  }
  memcpy(block, QXRT_SNAPSHOT_MAGIC, kMagicBytes);
  qxrt_snapshot_header_t header = {};
  header.entry_count = count;
  header.header_length = sizeof header;
  header.malformed_ri_id = ri_id;
  header.pid = qxrtInternalGetPid();
  header.tid = qxrtInternalGetTid();
  qxrtInternalFormatLogTime(header.time_stamp);
  qxrtGetVersion(&header.version);
  memcpy(block + kMagicBytes, &header, sizeof header);
  uint8_t* descriptor = block + kBlockStart;
  uint64_t payload_offset = descriptor_bytes;  // from the first descriptor
  for (uint32_t i = 0; i < count; ++i) {
    qxrt_snapshot_entry_t entry = entries.descriptors()[i];
    entry.offset = static_cast<uint32_t>(payload_offset - uint64_t{i} * sizeof entry);
    memcpy(descriptor + uint64_t{i} * sizeof entry, &entry, sizeof entry);
    payload_offset += entry.length;
  }
  if (entries.payload_bytes() != 0) {
    memcpy(block + kBlockStart + descriptor_bytes, entries.payloads(), entries.payload_bytes());
  }
  *size = static_cast<uint32_t>(length);
  return block;
}

}  // namespace

extern "C" {

void qxrtDumpSnapshot(void** snapshot, uint32_t* size, uint32_t malformed_ri_id) {
  if (snapshot == nullptr || size == nullptr) return;
  QXRT_LOG_WARN("Call %s, malformed_ri_id = %u, start to dump snapshot ...\n", __func__,
                malformed_ri_id);
  Entries entries;
  if (!entries.Create()) return;
  entries.AddCopy(QXRT_SNAPSHOT_CONFIG, &qxrt_global_config, sizeof qxrt_global_config);
  AddHeaps(&entries);
  AddModelFiles(&entries);
  AddRunInstances(&entries);
  if (qxrt::UseMemoryPool()) {
    for (const qxrt_memory_pool_t* pool : {&qxrt_memory_pool_exact, &qxrt_memory_pool_near}) {
      entries.AddCopy(QXRT_SNAPSHOT_MEMORY_POOL, static_cast<const void*>(pool), sizeof *pool);
    }
  }
  AddMemoryFlags(&entries);
  AddInputImages(&entries, malformed_ri_id);
  if (!entries.ok()) return;
  uint32_t length = 0;
  void* block = Assemble(entries, malformed_ri_id, &length);
  if (block == nullptr) return;
  *snapshot = block;
  *size = length;
  QXRT_LOG_WARN("Dump %u bytes snapshot.\n", length);
}

}  // extern "C"
