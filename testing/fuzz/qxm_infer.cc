// One compiled model file through inference, in-process: loaded through the
// public interface and run once per model as the tool runs it, then loaded
// into the accelerator runtime and run once more per model through the
// run-instance calls, every input and output read back in every data kind.
//
// The runtime takes its march from the driver once per process and refuses
// files of another march from then on, so the process's march is fixed
// before the first load: by VRT_FUZZ_MARCH (Q5, Q5A, R31, Q6) when set,
// otherwise by the first input whose magic names a march. Inputs of another
// march are only loaded (and refused); bytes naming no march before the
// march is fixed are skipped.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/config.h"
#include "core/memory.h"
#include "fuzz_support.h"
#include "qxrt/qxrt.h"
#include "util/id_pool.h"

namespace {

using vanto::dnn::RiIdPool;

// Larger inputs and outputs are not bound: the stand-in backs every block
// with host pages.
constexpr uint64_t kMaxBlockBytes = uint64_t{64} << 20;

// Accelerator blocks of one run, freed with it.
class Blocks {
 public:
  ~Blocks() {
    for (void* b : blocks_) qxrtInternalOpuMemFree(b);
  }
  // A block of `size` bytes (at least 16), or 0.
  uint64_t Alloc(uint64_t size) {
    if (size > kMaxBlockBytes) return 0;
    void* p = nullptr;
    if (qxrtInternalDeviceMalloc(&p, static_cast<uint32_t>(size < 16 ? 16 : size), 0,
                                 QXRT_POOL_NONE) != qxrtSuccess ||
        p == nullptr) {
      return 0;
    }
    blocks_.push_back(p);
    return reinterpret_cast<uint64_t>(p);
  }

 private:
  std::vector<void*> blocks_;
};

// The items of one input at the size its queries give, one per aligned
// batch entry (at most 16): its memory of the aligned byte size split
// evenly, or an NV12 image of its valid height and width (rounded up to
// even) with the whole image as region of interest.
bool Bind(qxrt_feature_handle_t feature, Blocks* blocks, std::vector<qxrt_ri_input_info_t>* items) {
  qxrt_input_source_t source = QXRT_INPUT_SOURCE_DDR;
  qxrt_dimension_t aligned = {}, valid = {};
  if (qxrtGetInputFeatureSource(&source, feature) != qxrtSuccess ||
      qxrtGetFeatureAlignedDimension(&aligned, feature) != qxrtSuccess ||
      qxrtGetFeatureValidDimension(&valid, feature) != qxrtSuccess || aligned.n > 16) {
    return false;
  }
  const uint32_t n = aligned.n == 0 ? 1 : aligned.n;
  qxrt_ri_input_info_t item = {};
  item.input_source = source;
  item.feature_handle = feature;
  uint64_t item_bytes = 0;
  if (source == QXRT_INPUT_SOURCE_DDR) {
    uint32_t size = 0;
    if (qxrtGetFeatureAlignedTotalByteSize(&size, feature) != qxrtSuccess) return false;
    item.feature_ptr = blocks->Alloc(size);
    item_bytes = size / n;
    if (item.feature_ptr == 0) return false;
  } else {
    const uint64_t h = (uint64_t{valid.h} + 1) & ~uint64_t{1};
    const uint64_t w = (uint64_t{valid.w} + 1) & ~uint64_t{1};
    if (h == 0 || w == 0 || h > 4096 || w > 4096) return false;
    item.y_ptr = blocks->Alloc(h * w);
    item.uv_ptr = blocks->Alloc(h * w / 2);
    item.img_height = static_cast<uint32_t>(h);
    item.img_width = item.img_stride = static_cast<uint32_t>(w);
    item.roi = {0, 0, 0, 0, 1, static_cast<int32_t>(h), static_cast<int32_t>(w), 3};
    if (item.y_ptr == 0 || item.uv_ptr == 0) return false;
  }
  for (uint32_t k = 0; k < n; ++k) {
    items->push_back(item);
    item.feature_ptr += item_bytes;
  }
  return true;
}

// Every data kind of a feature of the run instance; each buffer is freed.
void ReadBack(uint32_t ri_id, qxrt_feature_handle_t feature, bool output, uint32_t index) {
  for (uint32_t kind = QXRT_FEATURE_DATA_RAW; kind <= QXRT_FEATURE_DATA_OPU_ADDRESS; ++kind) {
    void* data = nullptr;
    const enumqxrtError status = output ? qxrtRiGetOutputData(&data, ri_id, index, kind)
                                        : qxrtRiGetFeatureData(&data, ri_id, feature, kind);
    if (status != qxrtSuccess || kind == QXRT_FEATURE_DATA_OPU_ADDRESS) continue;
    if (kind == QXRT_FEATURE_DATA_RAW) {
      qxrtInternalRawOpuCpuMemFree(data);
    } else {
      qxrtInternalHookFree(data);
    }
  }
}

// One run of the model through the run-instance calls, then every input and
// output read back.
void RunInstance(qxrt_model_handle_t model) {
  uint32_t inputs = 0, outputs = 0, output_bytes = 0;
  const qxrt_feature_handle_t* input_handles = nullptr;
  if (qxrtGetInputFeatureNumber(&inputs, model) != qxrtSuccess ||
      qxrtGetOutputFeatureNumber(&outputs, model) != qxrtSuccess ||
      qxrtGetOutputFeatureTotalSize(&output_bytes, model) != qxrtSuccess ||
      (inputs != 0 && qxrtGetInputFeatureHandles(&input_handles, model) != qxrtSuccess)) {
    return;
  }
  Blocks blocks;
  std::vector<std::vector<qxrt_ri_input_info_t>> items(inputs);
  std::vector<const qxrt_ri_input_info_t*> per_input(inputs);
  std::vector<uint32_t> counts(inputs);
  for (uint32_t i = 0; i < inputs; ++i) {
    if (!Bind(input_handles[i], &blocks, &items[i])) return;
    per_input[i] = items[i].data();
    counts[i] = static_cast<uint32_t>(items[i].size());
  }
  qxrt_ri_config_t config = {};
  config.version = QXRT_RI_CONFIG_VERSION;
  config.output_region = blocks.Alloc(output_bytes);
  config.output_region_size = output_bytes < 16 ? 16 : output_bytes;
  if (config.output_region == 0) return;

  const uint32_t ri_id = RiIdPool::GetInstance().AllocId();
  if (ri_id == 0) abort();  // every instance of an earlier input was destroyed
  qxrt_funccall_t* funccalls = nullptr;
  uint32_t count = 0;
  if (qxrtRiBatchStart(&funccalls, &count, model, per_input.data(), counts.data(), &config, ri_id,
                       7) == qxrtSuccess) {
    // Every stage, each array of function calls played as the stand-in's
    // device model plays it; a model has at most a few hundred segments.
    for (uint32_t step = 0; step < 4096; ++step) {
      if (count != 0) vrt_fuzz::ZeroIntermediates(ri_id);
      uint8_t done = 1;
      if (qxrtRiIsDone(&done, ri_id) != qxrtSuccess || done != 0 ||
          qxrtRiContinue(&funccalls, &count, ri_id, 7) != qxrtSuccess) {
        break;
      }
    }
    for (uint32_t i = 0; i < inputs; ++i) ReadBack(ri_id, input_handles[i], false, i);
    for (uint32_t i = 0; i < outputs; ++i) ReadBack(ri_id, 0, true, i);
    if (qxrtRiDestroy(ri_id) != qxrtSuccess) abort();  // nothing runs on the stand-in
  }
  RiIdPool::GetInstance().ReleaseId(ri_id);
}

void RunInstances(const uint8_t* data, size_t size) {
  qxrt_qxm_handle_t qxm = 0;
  if (qxrtLoadQXMFromAddr(&qxm, data, size) != qxrtSuccess) return;
  uint32_t count = 0;
  const char* const* names = nullptr;
  if (qxrtGetModelNumberInQXM(&count, qxm) == qxrtSuccess &&
      qxrtGetModelNamesInQXM(&names, qxm) == qxrtSuccess) {
    for (uint32_t m = 0; m < count; ++m) {
      qxrt_model_handle_t model = 0;
      if (qxrtGetModelHandle(&model, qxm, names[m]) == qxrtSuccess) RunInstance(model);
    }
  }
  if (qxrtOffloadQXM(qxm) != qxrtSuccess) abort();  // no instance holds it
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* name = std::getenv("VRT_FUZZ_MARCH")) {
    const uint32_t chip = vrt_fuzz::ChipOfMarchName(name);
    if (chip == 0) {
      std::fprintf(stderr, "qxm_infer: VRT_FUZZ_MARCH=%s is not Q5, Q5A, R31 or Q6\n", name);
      std::exit(2);
    }
    vrt_fuzz::FixProcessMarch(chip);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Bytes that name no march before any input did are refused at their
  // magic anyway.
  if (vrt_fuzz::FixProcessMarch(vrt_fuzz::MarchOfModelFile(data, size)) == 0) return 0;
  vrt_fuzz::WithPackedModel(
      data, size, [](qxDNNPackedModelHandle packed) { vrt_fuzz::RunOneInference(packed); });
  RunInstances(data, size);
  return 0;
}
