// Seeds of the qxm_infer fuzz target: compiled model files that run through
// inference.
#ifndef TESTING_FUZZ_FUZZ_SEEDS_INFER_H_
#define TESTING_FUZZ_FUZZ_SEEDS_INFER_H_

#include <map>
#include <string>

namespace vrt_fuzz {

// File name -> bytes: for each march ("Q5 ", "Q5A", "R31") a model per
// segment operator type (1 to 16) the march runs on the host, the DSP or as
// generated function calls, its operands in the intermediate region after
// an accelerator segment; a model of an image input (resizer or pyramid);
// and a model of scale- and shift-quantised outputs.
std::map<std::string, std::string> InferSeeds();

}  // namespace vrt_fuzz

#endif  // TESTING_FUZZ_FUZZ_SEEDS_INFER_H_
