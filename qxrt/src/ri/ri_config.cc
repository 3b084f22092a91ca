// Configuration takeover, output regions, input infos and their binding.
#include "ri/ri_config.h"

#include <string.h>

#include <algorithm>

#include "core/config.h"
#include "core/report.h"
#include "qxm/slots.h"
#include "ri/ri_record.h"

namespace qxrt {

const char* RiModel::Name() const {
  return reinterpret_cast<const char*>(qxrtInternalGetModelInfoName(info));
}

// Resolves the handle into its model record, then locates the input and output handle tables from
// offsets stored in that record. The result is built in a local and copied out only after the
// lookup succeeds, so *model stays untouched on failure.
enumqxrtError GetRiModel(RiModel* model, qxrt_model_handle_t handle) {
  RiModel m;
  m.handle = handle;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetModelInfoFromHandle(&m.info, &handle));
  // These offsets count from the start of the model record, not from any absolute address.
  m.inputs = m.info + (QXRT_READ(m.info, qxrt_model_info_t, input_offset));
  m.outputs = m.info + (QXRT_READ(m.info, qxrt_model_info_t, output_offset));
  m.input_count = QXRT_READ(m.info, qxrt_model_info_t, input_count);
  m.output_count = QXRT_READ(m.info, qxrt_model_info_t, output_count);
  *model = m;
  return qxrtSuccess;
}

enumqxrtError GetFeatureRecord(const uint8_t** record, qxrt_feature_handle_t feature) {
  QXRT_RETURN_IF_ERROR(qxrtInternalGetFeatureInfoFromHandle(record, &feature));
  return qxrtSuccess;
}

}  // namespace qxrt

namespace {

using qxrt::RiModel;

// Byte offset of the inline region array in a legacy configuration. It follows the reserved word
// at 0, the combined region address at 8 and the combined size at 16.
constexpr size_t kLegacyRegionsOffset = 24;
// Number of inline region entries the legacy form carries.
constexpr uint32_t kLegacyRegionCount = 32;

// A host buffer of `bytes` queued for release at the instance's destruction;
// freed again when it cannot be queued.
enumqxrtError AllocQueuedForDestroy(void** buffer, uint64_t bytes, uint32_t ri_id) {
  // Sizes above UINT32_MAX are refused because the free entry stores the size in 32 bits. A
  // zero-byte request is raised to one byte, so an empty table still gets a non-null block.
  void* block = bytes > UINT32_MAX ? nullptr : qxrtInternalHookMalloc(std::max<uint64_t>(bytes, 1));
  if (block == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  const qxrt_ri_mem_free_entry_t entry = {reinterpret_cast<uint64_t>(block), QXRT_RI_MEM_HOST,
                                          static_cast<uint32_t>(bytes), 0};
  const enumqxrtError status = qxrtInternalRiAppendMemFreeAtDestroy(ri_id, &entry);
  // When the release cannot be queued, the block is freed here, so the caller never holds memory
  // that nothing owns.
  if (status != qxrtSuccess) {
    qxrtInternalHookFree(block);
    return QXRT_REPORT(status);
  }
  *buffer = block;
  return qxrtSuccess;
}

enumqxrtError AlignedSize(uint32_t* size, qxrt_feature_handle_t feature) {
  QXRT_RETURN_IF_ERROR(qxrtGetFeatureAlignedTotalByteSize(size, feature));
  return qxrtSuccess;
}

// N is aligned dimension 0 of the feature record. Binding and lookup use it as the number of batch
// slots, one input info per slot.
enumqxrtError AlignedN(uint32_t* n, qxrt_feature_handle_t feature) {
  const uint8_t* record = nullptr;
  QXRT_RETURN_IF_ERROR(qxrt::GetFeatureRecord(&record, feature));
  *n = qxrt::AlignedDim(record, 0);
  return qxrtSuccess;
}

// Regions of one combined region: offset of output `index` (outputs before
// it, B aligned sizes each).
enumqxrtError CombinedOffset(uint64_t* offset, const RiModel& model, uint32_t index,
                             uint32_t batch) {
  // Example: with batch 2 and aligned sizes 64 and 128 for outputs 0 and 1, output 2 starts at
  // 2*64 + 2*128 = 384. Index 0 always yields 0.
  uint64_t sum = 0;
  for (uint32_t k = 0; k < index; ++k) {
    uint32_t size = 0;
    QXRT_RETURN_IF_ERROR(AlignedSize(&size, model.Output(k)));
    sum += static_cast<uint64_t>(batch) * size;
  }
  *offset = sum;
  return qxrtSuccess;
}

// Entry i of the caller's array must exist for each model output and hold a nonzero, 16-byte
// aligned address, so the array needs at least output_count entries.
enumqxrtError CheckSeparateRegions(qxrt_ri_record_t* ri, const RiModel& model) {
  qxrt_output_tensor_space_t* spaces = ri->config.output_spaces;
  const uint32_t batch = ri->batch_count;
  for (uint32_t i = 0; i < model.output_count; ++i) {
    qxrt_output_tensor_space_t* space = &spaces[i];
    if (space->address == 0) {
      QXRT_LOG_ERROR("output[%u]'s separate region address is not set", i);
      return qxrtErrorIllegalOutputRegion;
    }
    if (space->address % 16 != 0) {
      QXRT_LOG_ERROR("output[%u]'s separate region address should be 16-byte aligned, but %lu", i,
                     static_cast<unsigned long>(space->address));
      return qxrtErrorIllegalOutputRegion;
    }
    const qxrt_feature_handle_t handle = model.Output(i);
    // An entry with no feature handle is claimed for output i. This lets callers leave handles
    // zero and rely on index order.
    if (space->feature_handle == 0) space->feature_handle = handle;
    // The size check goes to the first entry carrying output i's handle, which may be an earlier
    // entry rather than entry i. For example, batch 4 with aligned size 256 needs at least 1024
    // bytes there.
    for (uint32_t j = 0; j < model.output_count; ++j) {
      if (spaces[j].feature_handle != handle) continue;
      uint32_t size = 0;
      QXRT_RETURN_IF_ERROR(AlignedSize(&size, handle));
      if (spaces[j].size < static_cast<uint64_t>(batch) * size) {
        QXRT_LOG_ERROR(
            "output[%u]'s region is not large enough, need %u * %u bytes, given %u bytes\n", j,
            size, batch, spaces[j].size);
        return qxrtErrorIllegalOutputRegion;
      }
      break;
    }
  }
  return qxrtSuccess;
}

enumqxrtError CheckCombinedRegion(qxrt_ri_record_t* ri, const RiModel& model) {
  qxrt_ri_config_t* config = &ri->config;
  const uint32_t batch = ri->batch_count;
  uint32_t total = 0;
  QXRT_RETURN_IF_ERROR(qxrtGetOutputFeatureTotalSize(&total, model.handle));
  // The combined region must hold batch times the model's total output size. A separate array may
  // not be given alongside it.
  if (config->output_region_size < static_cast<uint64_t>(batch) * total) {
    QXRT_LOG_ERROR("output region is not large enough, need %u * %u bytes, given %u bytes\n", total,
                   batch, config->output_region_size);
    return qxrtErrorIllegalOutputRegion;
  }
  if (config->output_spaces != nullptr) {
    QXRT_LOG_ERROR(
        "Ri config should set combined output region or separate ones, but not both. Combined "
        "output region ptr is configured as %#lx while separated output regions is configured as "
        "%#lx\n",
        static_cast<unsigned long>(config->output_region),
        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(config->output_spaces)));
    return qxrtErrorIllegalOutputRegion;
  }
  // With more outputs than the inline storage holds, no per-output entries are built. Address
  // lookups then compute offsets through CombinedOffset instead.
  if (model.output_count > QXRT_RI_OUTPUT_SPACE_INLINE) return qxrtSuccess;
  uint64_t offset = 0;
  // Slices are laid back to back in output order, each batch times its aligned size, which is the
  // same arithmetic CombinedOffset uses.
  for (uint32_t i = 0; i < model.output_count; ++i) {
    uint32_t size = 0;
    QXRT_RETURN_IF_ERROR(AlignedSize(&size, model.Output(i)));
    // B x S(i) fits: the whole B x T passed the size check above.
    const uint64_t bytes = static_cast<uint64_t>(batch) * size;
    ri->output_space_storage[i] = {config->output_region + offset, static_cast<uint32_t>(bytes), 0,
                                   model.Output(i)};
    offset += bytes;
  }
  // Points the config at the record's own inline array, so later lookups read it as if the caller
  // had given separate regions.
  config->output_spaces = ri->output_space_storage;
  return qxrtSuccess;
}

// Region of output `index` among caller-given regions: region `index` when
// it is for that output, else the first non-empty region that is.
const qxrt_output_tensor_space_t* FindRegion(const qxrt_output_tensor_space_t* spaces,
                                             const RiModel& model, uint32_t index) {
  const qxrt_feature_handle_t handle = model.Output(index);
  // The entry at the same index is tried first, so an index-ordered array resolves without a scan.
  // Entries with a zero address count as unset and are skipped.
  if (spaces[index].address != 0 && spaces[index].feature_handle == handle) return &spaces[index];
  for (uint32_t j = 0; j < model.output_count; ++j) {
    if (spaces[j].address != 0 && spaces[j].feature_handle == handle) return &spaces[j];
  }
  return nullptr;
}

}  // namespace

extern "C" {

enumqxrtError qxrtInternalRiConvertLegacyConfig(qxrt_ri_config_t* config_out,
                                                const void* legacy_config, uint32_t ri_id) {
  // Null pointers are rejected before the record is looked up.
  if (config_out == nullptr || legacy_config == nullptr)
    return QXRT_REPORT(qxrtErrorMemoryOverflow);
  qxrt_ri_record_t* ri = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  qxrt_ri_config_t config;
  memset(static_cast<void*>(&config), 0, sizeof(config));
  config.version = QXRT_RI_CONFIG_VERSION;
  config.reserved_word = qxrt::Load<uint32_t>(legacy_config, 0);
  config.output_region = qxrt::Load<uint64_t>(legacy_config, 8);
  config.output_region_size = qxrt::Load<uint32_t>(legacy_config, 16);
  // A zero combined size means the legacy config carries separate regions in its inline array.
  // Otherwise output_spaces stays null from the memset above.
  if (config.output_region_size == 0) {
    // Room for every output the region checks and lookups index; the legacy
    // form itself carries 32.
    RiModel model;
    QXRT_RETURN_IF_ERROR(qxrt::GetRiModel(&model, ri->model));
    // Example: a model with 5 outputs gets 32 entries, all copied. One with 40 outputs gets 40
    // entries with the last 8 zeroed, so a lookup by any output index stays inside the buffer.
    const uint64_t count = std::max(kLegacyRegionCount, model.output_count);
    const uint64_t bytes = count * sizeof(qxrt_output_tensor_space_t);
    void* buffer = nullptr;
    QXRT_RETURN_IF_ERROR(AllocQueuedForDestroy(&buffer, bytes, ri_id));
    const size_t inline_bytes = kLegacyRegionCount * sizeof(qxrt_output_tensor_space_t);
    memcpy(buffer, static_cast<const uint8_t*>(legacy_config) + kLegacyRegionsOffset, inline_bytes);
    // count is at least 32, so this span is never negative.
    memset(static_cast<uint8_t*>(buffer) + inline_bytes, 0, bytes - inline_bytes);
    config.output_spaces = static_cast<qxrt_output_tensor_space_t*>(buffer);
  }
  memcpy(static_cast<void*>(config_out), &config, sizeof(config));
  return qxrtSuccess;
}

enumqxrtError qxrtInternalRiTakeOverConfig(uint32_t ri_id, const qxrt_ri_config_t* config) {
  qxrt_ri_record_t* ri = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  // The record lookup runs before the null check, so an id that is not in use reports that failure
  // first.
  if (config == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  qxrt_ri_config_t copy;
  memcpy(static_cast<void*>(&copy), config, sizeof(copy));
  // Any other version tag means the bytes are read as the legacy layout. They are converted from
  // the caller's pointer, not from the copy.
  if (copy.version != QXRT_RI_CONFIG_VERSION) {
    QXRT_RETURN_IF_ERROR(qxrtInternalRiConvertLegacyConfig(&copy, config, ri_id));
  } else if (copy.output_spaces != nullptr) {
    RiModel model;
    QXRT_RETURN_IF_ERROR(qxrt::GetRiModel(&model, ri->model));
    const uint64_t bytes =
        static_cast<uint64_t>(model.output_count) * sizeof(qxrt_output_tensor_space_t);
    void* buffer = nullptr;
    QXRT_RETURN_IF_ERROR(AllocQueuedForDestroy(&buffer, bytes, ri_id));
    memcpy(buffer, config->output_spaces, bytes);
    copy.output_spaces = static_cast<qxrt_output_tensor_space_t*>(buffer);
  }
  // The record's config is replaced only after every step succeeded; on any failure it keeps its
  // previous contents.
  memcpy(static_cast<void*>(&ri->config), &copy, sizeof(copy));
  return qxrtSuccess;
}

enumqxrtError qxrtInternalRiCheckOutputRegions(qxrt_ri_record_t* ri) {
  if (ri == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  RiModel model;
  QXRT_RETURN_IF_ERROR(qxrt::GetRiModel(&model, ri->model));
  // A nonzero combined address selects the combined check even when output_spaces is also set, and
  // that check then fails. Only a null array with a zero address reaches the error here.
  if (ri->config.output_region == 0 && ri->config.output_spaces == nullptr) {
    QXRT_LOG_ERROR(
        "Ri config should set combined output region or separate ones, but both are NULL.");
    return qxrtErrorIllegalOutputRegion;
  }
  return ri->config.output_region == 0 ? CheckSeparateRegions(ri, model)
                                       : CheckCombinedRegion(ri, model);
}

enumqxrtError qxrtInternalRiCheckInputInfo(qxrt_ri_input_info_t* info, qxrt_feature_handle_t input,
                                           uint8_t multi_pass) {
  if (info == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  const uint8_t* feature = nullptr;
  QXRT_RETURN_IF_ERROR(qxrt::GetFeatureRecord(&feature, input));
  const char* name = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtGetFeatureName(&name, input));
  // A zero stride is filled from the width, or from aligned dimension 2 of the feature when the
  // width is zero as well. For example, width 0 with aligned W 224 gives stride 224.
  if (info->img_stride == 0) {
    info->img_stride = info->img_width != 0 ? info->img_width : qxrt::AlignedDim(feature, 2);
  }
  if (info->img_stride < info->img_width) {
    // Both branches return the same error; multi_pass changes only the log level.
    if (multi_pass != 0) {
      QXRT_LOG_WARN(
          "input image stride = %u is smaller than image width = %u. May cause undefined "
          "behavior!\n",
          info->img_stride, info->img_width);
    } else {
      QXRT_LOG_ERROR(
          "input image stride must be not smaller than width, but stride = %u, width = %u!\n",
          info->img_stride, info->img_width);
    }
    return QXRT_REPORT(qxrtErrorInvalidConfig);
  }
  const uint32_t source = QXRT_READ(feature, qxrt_feature_info_t, input_source);
  // Inputs read from memory need only feature_ptr. Resizer and pyramid sources need y_ptr, and
  // also uv_ptr when valid dimension 3 exceeds one.
  if (source == QXRT_INPUT_SOURCE_DDR) {
    if (info->feature_ptr == 0) {
      QXRT_LOG_ERROR("Expect non-null feature_ptr of the input_info for %s\n", name);
      return QXRT_REPORT(qxrtErrorInvalidConfig);
    }
    return qxrtSuccess;
  }
  if (source != QXRT_INPUT_SOURCE_RESIZER && source != QXRT_INPUT_SOURCE_PYRAMID) {
    QXRT_LOG_ERROR("Invalid feature input source %d\n", static_cast<int32_t>(source));
    return QXRT_REPORT(qxrtErrorInvalidFeatureHandle);
  }
  if (info->y_ptr == 0) {
    QXRT_LOG_ERROR("Expect non-null y_ptr of the input_info for %s\n", name);
    return QXRT_REPORT(qxrtErrorInvalidConfig);
  }
  if (info->uv_ptr == 0 && qxrt::ValidDim(feature, 3) > 1) {
    QXRT_LOG_ERROR("Expect non-null uv_ptr of the input_info for %s\n", name);
    return QXRT_REPORT(qxrtErrorInvalidConfig);
  }
  return qxrtSuccess;
}

enumqxrtError qxrtInternalRiBindInputInfo(uint32_t ri_id, const qxrt_ri_input_info_t* input_infos,
                                          uint32_t info_count) {
  qxrt_ri_record_t* ri = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  RiModel model;
  QXRT_RETURN_IF_ERROR(qxrt::GetRiModel(&model, ri->model));
  uint64_t total = 0;
  // The total slot count is the sum of each input's aligned N. For example, inputs with N 1 and 2
  // need 3 infos: input 0 takes slot 0 and input 1 takes slots 1 and 2.
  for (uint32_t i = 0; i < model.input_count; ++i) {
    uint32_t n = 0;
    QXRT_RETURN_IF_ERROR(AlignedN(&n, model.Input(i)));
    total += n;
  }
  // The per-input pointer table is allocated once per record, with at least one entry, so a model
  // with no inputs still gets a non-null table.
  if (ri->input_info_of == nullptr) {
    ri->input_info_of = static_cast<qxrt_ri_input_info_t**>(
        qxrtInternalHookCalloc(std::max<uint32_t>(model.input_count, 1), sizeof(void*)));
    if (ri->input_info_of == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  }
  qxrt_ri_input_info_t* storage = ri->bound_input_storage;
  // Small bindings use the record's inline storage. Larger ones reuse the heap block left in entry
  // 0 by an earlier binding, or allocate a new block when entry 0 is empty or points at the inline
  // storage.
  if (total > QXRT_RI_BOUND_INPUT_INLINE) {
    storage = ri->input_info_of[0];
    if (storage == nullptr || storage == ri->bound_input_storage) {
      const uint64_t bytes = total * sizeof(qxrt_ri_input_info_t);
      storage = static_cast<qxrt_ri_input_info_t*>(
          bytes > UINT32_MAX ? nullptr : qxrtInternalHookMalloc(bytes));
      if (storage == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
    }
  }
  // Entry 0 always points at the start of the storage, which is how the next call finds a heap
  // block to reuse.
  ri->input_info_of[0] = storage;
  // Zeroing happens before any caller info is read, so a failed bind leaves cleared slots rather
  // than stale ones.
  memset(static_cast<void*>(storage), 0, total * sizeof(qxrt_ri_input_info_t));
  // With one input of one slot, the handle check is skipped, so that single info need not carry
  // the feature handle.
  const bool single = model.input_count == 1 && total == 1;
  uint32_t taken = 0;
  for (uint32_t i = 0; i < model.input_count; ++i) {
    uint32_t n = 0;
    QXRT_RETURN_IF_ERROR(AlignedN(&n, model.Input(i)));
    ri->input_info_of[i] = storage + taken;
    for (uint32_t k = 0; k < n; ++k, ++taken) {
      // Infos are consumed in model input order. Fewer infos than the total slot count, or a null
      // array, fails.
      if (taken >= info_count || input_infos == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
      if (!single && input_infos[taken].feature_handle != model.Input(i)) {
        QXRT_LOG_ERROR("input info bind failed! feature handle mismatch.\n");
        return QXRT_REPORT(qxrtErrorForDeveloper);
      }
      storage[taken] = input_infos[taken];
    }
  }
  return qxrtSuccess;
}

enumqxrtError qxrtInternalRiGetBoundInputInfo(const qxrt_ri_input_info_t** info,
                                              const qxrt_ri_record_t* ri, uint32_t input,
                                              uint32_t slot) {
  if (info == nullptr || ri == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  if (ri->input_info_of == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  RiModel model;
  QXRT_RETURN_IF_ERROR(qxrt::GetRiModel(&model, ri->model));
  // The input index is checked against the model and the slot against that input's aligned N
  // before the table entry is read.
  if (input >= model.input_count) return QXRT_REPORT(qxrtErrorInvalidInputIndex);
  uint32_t n = 0;
  QXRT_RETURN_IF_ERROR(AlignedN(&n, model.Input(input)));
  if (slot >= n) return QXRT_REPORT(qxrtErrorInvalidInputIndex);
  if (ri->input_info_of[input] == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  *info = ri->input_info_of[input] + slot;
  return qxrtSuccess;
}

enumqxrtError qxrtInternalRiGetOutputOpuAddressOfRecord(uint64_t* address, uint32_t output_index,
                                                        const qxrt_ri_record_t* ri) {
  if (address == nullptr || ri == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  RiModel model;
  QXRT_RETURN_IF_ERROR(qxrt::GetRiModel(&model, ri->model));
  if (output_index >= model.output_count) return QXRT_REPORT(qxrtErrorInvalidOutputIndex);
  const qxrt_output_tensor_space_t* spaces = ri->config.output_spaces;
  // Given regions are searched first. When the array is the record's inline storage, it is
  // searched only if output_count is below QXRT_RI_OUTPUT_SPACE_INLINE.
  if (spaces != nullptr && (model.output_count <= QXRT_RI_OUTPUT_SPACE_INLINE - 1 ||
                            spaces != ri->output_space_storage)) {
    const qxrt_output_tensor_space_t* region = FindRegion(spaces, model, output_index);
    if (region != nullptr) {
      *address = region->address;
      return qxrtSuccess;
    }
  }
  // Without a matching region, the address comes from the combined region plus CombinedOffset.
  // When no combined region is set either, the lookup fails.
  if (ri->config.output_region == 0) return QXRT_REPORT(qxrtErrorIllegalOutputRegion);
  uint64_t offset = 0;
  QXRT_RETURN_IF_ERROR(CombinedOffset(&offset, model, output_index, ri->batch_count));
  *address = ri->config.output_region + offset;
  return qxrtSuccess;
}

enumqxrtError qxrtInternalRiGetOutputOpuAddress(uint64_t* address, uint32_t output_index,
                                                uint32_t ri_id) {
  qxrt_ri_record_t* ri = nullptr;
  // Resolves the id to its in-use record, then delegates the lookup to the record-based function.
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetOutputOpuAddressOfRecord(address, output_index, ri));
  return qxrtSuccess;
}

}  // extern "C"
