// A compiled model file from memory: verification, load, every query of the
// file, its models and their features, then unload.
#include <cstdint>
#include <cstdlib>

#include "qxm/verify.h"
#include "qxrt/qxrt_qxm.h"

namespace {

// Calls every per-feature getter and discards the results. The shift and scale arrays are read
// only when both the count and the pointer calls succeed and the count is nonzero. Their last
// element is read so that an array shorter than the reported count is touched at its end.
// Assigning value only gives the comparison a use.
void QueryFeature(qxrt_feature_handle_t feature) {
  const char* text = nullptr;
  qxrtGetFeatureName(&text, feature);
  qxrtGetFeatureDescription(&text, feature);
  qxrt_dimension_t dims;
  qxrtGetFeatureAlignedDimension(&dims, feature);
  qxrtGetFeatureValidDimension(&dims, feature);
  uint32_t value = 0;
  qxrtGetFeatureAlignedTotalByteSize(&value, feature);
  qxrtGetFeatureValidTotalByteSize(&value, feature);
  qxrtGetFeatureQuantiType(&value, feature);
  uint32_t count = 0;
  const uint8_t* shifts = nullptr;
  if (qxrtGetFeatureShiftValueNumber(&count, feature) == qxrtSuccess &&
      qxrtGetFeatureShiftValues(&shifts, feature) == qxrtSuccess && count != 0 &&
      shifts[count - 1] == 0xFF)
    value = 0;
  const float* scales = nullptr;
  if (qxrtGetFeatureScaleValueNumber(&count, feature) == qxrtSuccess &&
      qxrtGetFeatureScaleValues(&scales, feature) == qxrtSuccess && count != 0 &&
      scales[count - 1] == 0)
    value = 0;
  // The pyramid stride is queried only for features that report an input source.
  qxrt_input_source_t source;
  if (qxrtGetInputFeatureSource(&source, feature) == qxrtSuccess)
    qxrtGetInputPyramidStride(&value, feature);
}

void QueryModel(qxrt_model_handle_t model) {
  const char* text = nullptr;
  qxrtGetModelName(&text, model);
  qxrtGetModelDescription(&text, model);
  uint32_t value = 0;
  uint8_t byte = 0;
  qxrtGetModelMarch(&value, model);
  qxrtGetModelCoreNumber(&byte, model);
  qxrtGetModelPeNumber(&byte, model);
  qxrtGetModelEstimatedLatency(&value, model);
  qxrtIsOneSegmentModel(&byte, model);
  qxrtGetOutputFeatureTotalSize(&value, model);
  uint32_t stages = 0;
  qxrtGetModelStageNumber(&stages, model);
  const qxrt_feature_handle_t* handles = nullptr;
  uint32_t count = 0;
  if (qxrtGetInputFeatureNumber(&count, model) == qxrtSuccess &&
      qxrtGetInputFeatureHandles(&handles, model) == qxrtSuccess) {
    for (uint32_t i = 0; i < count; ++i) {
      QueryFeature(handles[i]);
      // Caps the stage queries at 16 per input feature, however many stages the file claims.
      for (uint32_t s = 0; s < stages && s < 16; ++s) {
        qxrt_roi_t roi;
        qxrtGetModelStageRequiredInputRoi(&roi, model, s, handles[i]);
      }
    }
  }
  if (qxrtGetOutputFeatureNumber(&count, model) == qxrtSuccess &&
      qxrtGetOutputFeatureHandles(&handles, model) == qxrtSuccess) {
    for (uint32_t i = 0; i < count; ++i) QueryFeature(handles[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Only files that pass verification are loaded. A rejected input ends the run here without a
  // load or unload.
  if (qxrtInternalVerifyQXMWithSize(data, size) != qxrtSuccess) return 0;
  qxrt_qxm_handle_t qxm = 0;
  if (qxrtLoadQXMFromAddr(&qxm, data, size) != qxrtSuccess) return 0;
  const char* tag = nullptr;
  qxrtGetQxmTag(&tag, qxm);
  qxrt_version_t version;
  qxrtGetQxmQxrtVersion(&version, qxm);
  uint32_t count = 0;
  const char* const* names = nullptr;
  if (qxrtGetModelNumberInQXM(&count, qxm) == qxrtSuccess &&
      qxrtGetModelNamesInQXM(&names, qxm) == qxrtSuccess) {
    // Indexes names up to the count reported by the model number call. A name the handle lookup
    // rejects is skipped.
    for (uint32_t i = 0; i < count; ++i) {
      qxrt_model_handle_t model = 0;
      if (qxrtGetModelHandle(&model, qxm, names[i]) == qxrtSuccess) QueryModel(model);
    }
  }
  if (qxrtOffloadQXM(qxm) != qxrtSuccess) abort();  // a loaded file always unloads
  return 0;
}
