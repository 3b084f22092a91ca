// The infer mode: one inference of one model on the input files, with its
// time, optional dumps of every tensor and the top-1 class of the first
// output. The output preparation and the top-k selection serve perf too.
#ifndef VRT_MODEL_EXEC_INFER_H_
#define VRT_MODEL_EXEC_INFER_H_

#include <cstdint>
#include <vector>

#include "qx_dnn.h"

namespace vrt_tool {

// One top-k entry: the element's position and its score.
struct Classification {
  int32_t id = 0;
  float score = 0.0f;
  const char* name = "";
};

// Sets --model_name when it is empty and the packed model holds one model;
// refuses a --model_name that names none of them, and an empty one when
// there are several. 0, or -1 after an error record.
int SelectModel(const char* const* names, int32_t count);

// Fills the properties of outputs[0 .. count) from the model and allocates
// each tensor's memory of its alignedByteSize. 0, or the first failing
// call's status after an error record (earlier outputs stay allocated).
int prepare_output_tensor(qxDNNTensor* outputs, qxDNNModelHandle model, int32_t count);

// Appends the k best scores of the tensor's elements to results, best
// first; among equal scores the larger position ranks higher. A tensor type
// the tool cannot read gives no result and an error record.
void get_topk_result(const qxDNNTensor& tensor, std::vector<Classification>& results, int k);

// Writes sysMem[0] of input or output `index` to "model_infer_input_N" or
// "model_infer_output_N" ".bin" / ".txt" in the working directory, as
// --dump_format, --dump_txt_axis and --dump_precision say. 0, or -1 after
// an error record.
int dump_tensor(const qxDNNTensor& tensor, int32_t index, bool input);

// The infer mode over a loaded packed model; 0, -1 or the failing call's
// status.
int model_inference(qxDNNPackedModelHandle packed);

}  // namespace vrt_tool

#endif  // VRT_MODEL_EXEC_INFER_H_
