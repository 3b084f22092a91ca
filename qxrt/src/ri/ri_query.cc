// The public queries over a run instance.
#include "ri/ri_query.h"

#include "core/report.h"
#include "qxm/format.h"
#include "qxm/load.h"
#include "ri/ri_config.h"
#include "ri/ri_record.h"

namespace {

using qxrt::RiModel;

// Null output 8; id above 255 17 (reported by the id check and here); a
// free id 48.
template <typename T>
enumqxrtError CommonChecks(qxrt_ri_record_t** ri, const T* out, uint32_t ri_id) {
  // Checked first, so a null output fails with its own status even for a bad id.
  if (out == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  // An id past QXRT_RI_MAX_ID would index beyond qxrt_ri_table.
  if (ri_id > QXRT_RI_MAX_ID) {
    QXRT_REPORT(qxrtErrorIllegalRIID);
    return QXRT_REPORT(qxrtErrorIllegalRIID);
  }
  *ri = &qxrt_ri_table[ri_id];
  // The slot pointer is already stored when this check fails; callers use it only after success.
  if (qxrtInternalRiIsInUse(*ri) == 0) return QXRT_REPORT(qxrtErrorRiIsNotInUse);
  return qxrtSuccess;
}

// Reads output_count consecutive 8-byte handles from the segment; a count of zero yields false.
bool SegmentProduces(const uint8_t* segment, qxrt_feature_handle_t feature) {
  const uint8_t* outputs = qxrtInternalGetSegmentOutputFeatureHandles(segment);
  const uint32_t count = QXRT_READ(segment, qxrt_segment_info_t, output_count);
  for (uint32_t k = 0; k < count; ++k) {
    if (qxrt::Load<uint64_t>(outputs, 8ll * k) == feature) return true;
  }
  return false;
}

// Batch and source refusals are logged but not reported; a missing binding or an unmatched handle
// returns the same status silently.
enumqxrtError InputAddress(uint64_t* address, const qxrt_ri_record_t* ri, const RiModel& model,
                           qxrt_feature_handle_t feature) {
  if (ri->batch_count > 1) {
    QXRT_LOG_ERROR(
        "can not get opu address for batch-input tensor. It may locate at several separate "
        "memory chunks.\n");
    return qxrtErrorInvalidFeatureHandle;
  }
  qxrt_input_source_t source = QXRT_INPUT_SOURCE_DDR;
  QXRT_RETURN_IF_ERROR(qxrtGetInputFeatureSource(&source, feature));
  if (source != QXRT_INPUT_SOURCE_DDR) {
    QXRT_LOG_ERROR(
        "can not get opu address for NON-DDR tensor. It may locate at several separate memory "
        "chunks.\n");
    return qxrtErrorInvalidFeatureHandle;
  }
  // Before any binding input_info_of is null, so an unbound input gives the status without a log
  // line.
  if (ri->input_info_of == nullptr || model.input_count == 0) return qxrtErrorInvalidFeatureHandle;
  for (uint32_t i = 0; i < model.input_count; ++i) {
    const qxrt_ri_input_info_t* first = nullptr;
    // Only batch entry 0 of each input is consulted, hence the batch refusal above.
    QXRT_RETURN_IF_ERROR(qxrtInternalRiGetBoundInputInfo(&first, ri, i, 0));
    // With one model input the handle is not compared. Example: in0 bound at 0x1230 as input 0 of
    // two matches at i = 0 and yields 0x1230.
    if (model.input_count == 1 || first->feature_handle == feature) {
      *address = first->feature_ptr;
      return qxrtSuccess;
    }
  }
  return qxrtErrorInvalidFeatureHandle;
}

enumqxrtError HeapAddress(uint64_t* address, const qxrt_ri_record_t* ri, uint32_t ri_id) {
  // A cursor equal to segment_count (every segment run) names no core, so it is refused like a
  // missing table.
  if (ri->segments == nullptr || ri->current_segment >= ri->segment_count)
    return QXRT_REPORT(qxrtErrorIllegalMemoryRead);
  const uint8_t* segment =
      ri->segments + static_cast<size_t>(ri->current_segment) * sizeof(qxrt_segment_info_t);
  const uint8_t core = QXRT_READ(segment, qxrt_segment_info_t, core_mask);
  // Mask 1 selects core 0 and mask 2 core 1 through `core - 1`; 0 and 3 are refused.
  if (core != 1 && core != 2) return QXRT_REPORT(qxrtErrorIllegalMemoryRead);
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetHeapBaseAddress(address, ri_id, core - 1u));
  return qxrtSuccess;
}

// The stored extent of a feature, [offset, offset + stored size), inside a
// block of `block` bytes; `room` gets the bytes from the offset to the
// block's end. 30 with a report naming the feature and the numbers when the
// extent leaves the block.
enumqxrtError InsideBlock(uint64_t* room, const RiModel& model, const uint8_t* record,
                          qxrt_feature_handle_t feature, uint64_t offset, uint64_t block,
                          const char* block_name) {
  uint32_t size = 0;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetFeatureAlignedByteSize(&size, record));
  // offset is bounded by block first, so `block - offset` cannot wrap. Example: block 0x80, offset
  // 0x50, 64 bytes gives 64 > 0x30, refused; offset 0x40 passes with room 0x40.
  if (offset > block || size > block - offset) {
    // Starts empty so the message can still print when the name lookup leaves it unset.
    const char* name = "";
    qxrtGetFeatureName(&name, feature);
    QXRT_LOG_ERROR(
        "feature \"%s\" of model \"%s\" at offset %lu with %u bytes leaves its %s of %lu "
        "bytes\n",
        name, model.Name(), static_cast<unsigned long>(offset), size, block_name,
        static_cast<unsigned long>(block));
    return QXRT_REPORT(qxrtErrorInvalidFeatureHandle);
  }
  *room = block - offset;
  return qxrtSuccess;
}

// Batch count times the stored size: the room a caller's region holds for
// a model input or output.
enumqxrtError CallerRoom(uint64_t* room, const qxrt_ri_record_t* ri, const uint8_t* record) {
  uint32_t size = 0;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetFeatureAlignedByteSize(&size, record));
  *room = uint64_t{ri->batch_count == 0 ? 1 : ri->batch_count} * size;
  return qxrtSuccess;
}

// The address of a feature and, when `room` is not null, the room of its
// block from there on. Features of the intermediate region, the shared heap
// and the parameter section are always checked against their block.
enumqxrtError Locate(uint64_t* address, uint64_t* room, qxrt_ri_record_t* ri, uint32_t ri_id,
                     qxrt_feature_handle_t feature) {
  RiModel model;
  QXRT_RETURN_IF_ERROR(qxrt::GetRiModel(&model, ri->model));
  const uint8_t* record = nullptr;
  QXRT_RETURN_IF_ERROR(qxrt::GetFeatureRecord(&record, feature));
  // model_offset leads from the feature record to the model info it belongs to, so a handle of
  // another loaded model is refused here, logged but not reported.
  if (record + QXRT_READ(record, qxrt_feature_info_t, model_offset) != model.info) {
    QXRT_LOG_ERROR("Got feature handle does not belong to RI %u (%s)", ri_id, model.Name());
    return qxrtErrorInvalidFeatureHandle;
  }
  const uint32_t region = QXRT_READ(record, qxrt_feature_info_t, region_type);
  const uint64_t offset = QXRT_READ(record, qxrt_feature_info_t, region_offset);
  // Staged locally and copied out only after every check passes, so a failure leaves the caller's
  // outputs untouched.
  uint64_t result = 0;
  uint64_t left = 0;
  switch (region) {
    case QXRT_REGION_INPUT: {
      const enumqxrtError status = InputAddress(&result, ri, model, feature);
      if (status != qxrtSuccess) return status;
      if (room != nullptr) QXRT_RETURN_IF_ERROR(CallerRoom(&left, ri, record));
      break;
    }
    case QXRT_REGION_OUTPUT: {
      uint32_t index = 0;
      while (index < model.output_count && model.Output(index) != feature) ++index;
      if (index == model.output_count) return qxrtErrorInvalidFeatureHandle;
      QXRT_RETURN_IF_ERROR(qxrtInternalRiGetOutputOpuAddress(&result, index, ri_id));
      if (room != nullptr) QXRT_RETURN_IF_ERROR(CallerRoom(&left, ri, record));
      break;
    }
    case QXRT_REGION_INTERMEDIATE:
      // A base of 0 means the instance has no intermediate region.
      if (ri->intermediate_region == 0) {
        QXRT_LOG_ERROR("model \"%s\" has no intermediate region\n", model.Name());
        return QXRT_REPORT(qxrtErrorInvalidFeatureHandle);
      }
      QXRT_RETURN_IF_ERROR(InsideBlock(&left, model, record, feature, offset,
                                       ri->intermediate_region_size, "intermediate region"));
      // Example: base 0x500000 of 0x80 bytes, offset 0x40: address 0x500040, room 0x40.
      result = ri->intermediate_region + offset;
      break;
    case QXRT_REGION_HEAP: {
      const enumqxrtError status = HeapAddress(&result, ri, ri_id);  // reported there
      if (status != qxrtSuccess) return status;
      uint32_t heap = 0;
      // Example: core-0 base 0xA0000, heap of 0xC0 bytes, offset 0x80 with 64 bytes: address
      // 0xA0080, room 0x40.
      QXRT_RETURN_IF_ERROR(qxrtInternalRiGetHeapSize(&heap, ri_id));
      QXRT_RETURN_IF_ERROR(InsideBlock(&left, model, record, feature, offset, heap, "shared heap"));
      result += offset;
      break;
    }
    case QXRT_REGION_PARAM:
      // With 256 bytes of parameters and offset 0x10 the room is 240.
      QXRT_RETURN_IF_ERROR(InsideBlock(&left, model, record, feature, offset,
                                       QXRT_READ(model.info, qxrt_model_info_t, param_length),
                                       "parameter section"));
      result =
          qxrtInternalGetModelParamAddr(qxrtInternalGetModelDataBase(model.info), model.handle) +
          offset;
      break;
    default: {
      const char* name = nullptr;
      // An unnamed region type fails the name lookup, and that status is reported and returned; a
      // named but unhandled type is only logged.
      const enumqxrtError status = qxrtInternalGetRegionTypeName(&name, region);
      if (status != qxrtSuccess) return QXRT_REPORT(status);
      QXRT_LOG_ERROR("getting address of feature in %s is not implemented", name);
      return qxrtErrorInvalidFeatureHandle;
    }
  }
  *address = result;
  if (room != nullptr) *room = left;
  return qxrtSuccess;
}

}  // namespace

extern "C" {

enumqxrtError qxrtRiGetModelHandle(qxrt_model_handle_t* model, uint32_t ri_id) {
  qxrt_ri_record_t* ri = nullptr;
  const enumqxrtError checked = CommonChecks(&ri, model, ri_id);
  if (checked != qxrtSuccess) return checked;
  *model = ri->model;
  return qxrtSuccess;
}

// A pointer to the record's own config, so later changes to the record show through it.
enumqxrtError qxrtRiGetConfig(const qxrt_ri_config_t** config, uint32_t ri_id) {
  qxrt_ri_record_t* ri = nullptr;
  const enumqxrtError checked = CommonChecks(&ri, config, ri_id);
  if (checked != qxrtSuccess) return checked;
  *config = &ri->config;
  return qxrtSuccess;
}

// Returns a pointer into the record: the separate block once a binding placed infos there,
// otherwise the inline storage, which is also what comes back before any binding.
enumqxrtError qxrtRiGetInputInfo(const qxrt_ri_input_info_t** input_infos, uint32_t ri_id) {
  qxrt_ri_record_t* ri = nullptr;
  const enumqxrtError checked = CommonChecks(&ri, input_infos, ri_id);
  if (checked != qxrtSuccess) return checked;
  // Bound infos beyond 16 slots live in a block of their own.
  const bool bound = ri->input_info_of != nullptr && ri->input_info_of[0] != nullptr;
  *input_infos = bound ? ri->input_info_of[0] : ri->bound_input_storage;
  return qxrtSuccess;
}

// Bits are OR'ed in and never cleared, so the caller zeroes the array, which needs one word per 64
// outputs.
enumqxrtError qxrtRiGetOutputStatus(uint64_t* status_bits, uint32_t ri_id) {
  qxrt_ri_record_t* ri = nullptr;
  const enumqxrtError checked = CommonChecks(&ri, status_bits, ri_id);
  if (checked != qxrtSuccess) return checked;
  RiModel model;
  QXRT_RETURN_IF_ERROR(qxrt::GetRiModel(&model, ri->model));
  // Segments before the cursor count as done, capped at segment_count; no table counts none.
  // Example: one segment producing all 70 outputs and cursor 1 set bits[0] to all ones and bits[1]
  // to 0x3F, logging the 64-bit message once for each index from 64 to 69.
  const uint32_t done =
      ri->segments == nullptr
          ? 0
          : (ri->current_segment < ri->segment_count ? ri->current_segment : ri->segment_count);
  for (uint32_t i = 0; i < model.output_count; ++i) {
    if (i >= 64) QXRT_LOG_INFO(4, "output status will write more than 64 bit.");
    const qxrt_feature_handle_t output = model.Output(i);
    for (uint32_t s = 0; s < done; ++s) {
      if (SegmentProduces(ri->segments + static_cast<size_t>(s) * sizeof(qxrt_segment_info_t),
                          output)) {
        // i / 64 picks the word and i % 64 the bit: output 69 sets bit 5 of word 1.
        status_bits[i / 64] |= 1ull << (i % 64);
        break;
      }
    }
  }
  return qxrtSuccess;
}

enumqxrtError qxrtRiGetFeatureOpuAddress(uint64_t* address, uint32_t ri_id,
                                         qxrt_feature_handle_t feature) {
  qxrt_ri_record_t* ri = nullptr;
  const enumqxrtError checked = CommonChecks(&ri, address, ri_id);
  if (checked != qxrtSuccess) return checked;
  return Locate(address, nullptr, ri, ri_id, feature);
}

enumqxrtError qxrtInternalRiGetFeatureOpuRange(uint64_t* address, uint64_t* room, uint32_t ri_id,
                                               qxrt_feature_handle_t feature) {
  // room is checked before the id checks; address is checked by CommonChecks.
  if (room == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  qxrt_ri_record_t* ri = nullptr;
  const enumqxrtError checked = CommonChecks(&ri, address, ri_id);
  if (checked != qxrtSuccess) return checked;
  return Locate(address, room, ri, ri_id, feature);
}

}  // extern "C"
