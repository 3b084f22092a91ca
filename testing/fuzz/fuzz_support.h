// What the fuzz targets share: process-wide set-up, a scratch file per
// process for readers that take a path, and loading one model image as the
// tool does.
#ifndef TESTING_FUZZ_FUZZ_SUPPORT_H_
#define TESTING_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "qx_dnn.h"

namespace vrt_fuzz {

// OpenCV reads its limits on decoded images once, when it is loaded: unless
// this process already runs with them, runs the program again (same
// arguments) with images bounded to 4096 pixels. For LLVMFuzzerInitialize.
void RestartWithBoundedImages(char** argv);

// Writes the bytes to this process's scratch file named "input.<extension>"
// and returns its path. The file is rewritten for every input.
std::string ScratchFile(const uint8_t* data, size_t size, const std::string& extension);

// Loads the image as one model file through the model runtime, hands the
// packed model to fn and releases it. A refused image is not an error: the
// runtime's status is returned.
int WithPackedModel(const uint8_t* data, size_t size,
                    const std::function<void(qxDNNPackedModelHandle)>& fn);

// Every model of the packed model through its handle: name, inputs, outputs
// and their properties, stages.
void QueryModels(qxDNNPackedModelHandle packed);

// One inference of every model of the packed model through the public
// interface, as the tool runs it: every input and output in memory of the
// aligned byte size its properties give (at most 64 MiB), every further input stage
// released, the task waited for and released, the memory freed. A model
// whose tensors cannot be allocated or whose inference is refused is
// skipped. Returns the number of models whose task completed.
int RunOneInference(qxDNNPackedModelHandle packed);

// The march of a compiled model file from its magic as the driver's chip
// code (OPU_STANDIN_CHIP_*), or 0 for bytes of no known march.
uint32_t MarchOfModelFile(const uint8_t* data, size_t size);

// The runtime reads the chip once per process, when its configuration is
// first built, and refuses a file of another march from then on. The first
// call with a chip other than 0 fixes the process's march: the stand-in
// reports `chip`, runs function calls at once (time scale 0), and the
// configuration is built; later calls change nothing. Returns the process's
// chip code, 0 while none is fixed. Call it before anything of the runtime.
// From then on the stand-in plays every accelerator function call by
// zeroing its run instance's intermediate region (ZeroIntermediates), so
// that host segments read the same bytes whichever block the pool handed
// out.
uint32_t FixProcessMarch(uint32_t chip);

// Zeroes the intermediate region of run instance `ri_id` as the device
// sees it; ids without a live region are ignored.
void ZeroIntermediates(uint32_t ri_id);

// The chip code of a march name ("Q5", "Q5A", "R31", "Q6"; a trailing blank
// allowed), or 0.
uint32_t ChipOfMarchName(const char* name);

// The reader targets' inputs: the first kTensorHeaderSize bytes describe a
// tensor, type (byte 0 % type_count), layout (byte 1: NHWC, or NCHW when
// odd), valid extents N, H, W, C (bytes 2 to 5, each 1 + byte % max_extent)
// and the padding of the aligned extents (bytes 6 to 9, each byte % 4); the
// rest is a file named with `extensions[0]`, or `extensions[1]` when bit 7
// of byte 0 is set. The tool's reader for that name fills the tensor, which
// is then released, also after a failure. Shorter inputs are ignored.
constexpr size_t kTensorHeaderSize = 10;
void ReadInputFile(const uint8_t* data, size_t size, int32_t type_count, int32_t max_extent,
                   const char* const (&extensions)[2]);

}  // namespace vrt_fuzz

#endif  // TESTING_FUZZ_FUZZ_SUPPORT_H_
