// The tool's model_info mode on one model file, in-process.
#include <cstdint>

#include "fuzz_support.h"
#include "model_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vrt_fuzz::WithPackedModel(
      data, size, [](qxDNNPackedModelHandle packed) { vrt_tool::get_model_info(packed); });
  return 0;
}
