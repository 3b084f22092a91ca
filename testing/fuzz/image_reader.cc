// The tool's image reader and its conversions to every image type, over
// PNG and JPEG files; decoded images are bounded to 4096 pixels.
#include <cstdint>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
  vrt_fuzz::RestartWithBoundedImages(*argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vrt_fuzz::ReadInputFile(data, size, QX_DNN_IMG_TYPE_BGR + 1, 64, {"png", "jpg"});
  return 0;
}
