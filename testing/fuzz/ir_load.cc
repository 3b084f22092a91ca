// An IR or packed IR file (or a compiled one: the loader tells them apart)
// through the model runtime's load, every model's features, and release.
#include <cstdint>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vrt_fuzz::WithPackedModel(data, size, vrt_fuzz::QueryModels);
  return 0;
}
