// The tool's readers of binary and text tensor files: the input describes
// the tensor and is the file, so it also sets the file's size.
#include <cstdint>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vrt_fuzz::ReadInputFile(data, size, QX_DNN_TENSOR_TYPE_MAX + 1, 16, {"bin", "txt"});
  return 0;
}
