// What RNN, Lstm and Gru share: the configurations they refuse at Init, the
// input selection by count, the shape and type checks, and the final-state
// writers.
//
// All three run forward in time over the first direction, with fixed
// activations and without clipping. Optional inputs are recognised by the
// number of inputs present: with four, input 3 is the bias whatever the model
// meant.
#ifndef SRC_LAYER_RECURRENT_COMMON_H_
#define SRC_LAYER_RECURRENT_COMMON_H_

#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "model/node_attribute.h"
#include "tensor/qx_dnn_ndarray.h"

// The element loops that use fmaf are compiled twice on x86, with and
// without FMA instructions, and the copy is chosen once at run time. Every
// fused step is an explicit fmaf, so both copies give the same bits. Not
// under ThreadSanitizer: the instrumented resolver would run before the
// sanitizer's start-up, while the library is being loaded.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define VANTO_RECURRENT_FMA __attribute__((target_clones("fma", "default")))
#else
#define VANTO_RECURRENT_FMA
#endif

namespace vanto {
namespace dnn {
namespace recurrent {

// The tagged record "unsupported <attribute>: <value>" and -1 when
// "direction" is present and not "forward", "activations" is present and is
// not `default_activations` (one string, or a list of strings), or "clip",
// "activation_alpha" or "activation_beta" is present; else 0.
int CheckSupported(const AttributeMap& attributes,
                   const std::vector<std::string>& default_activations);

// "<label> operator output_num_args out of range" and -1 unless
// 1 <= count <= max; else 0.
int CheckOutputCount(const char* label, int count, int max);

// The inputs of one call, by role; null when absent.
struct Inputs {
  const NDArray* x = nullptr;
  const NDArray* w = nullptr;
  const NDArray* r = nullptr;
  const NDArray* b = nullptr;
  const NDArray* sequence_lens = nullptr;
  const NDArray* initial_h = nullptr;
  const NDArray* initial_c = nullptr;
  const NDArray* p = nullptr;
};

// Forward's first checks of Lstm and Gru, in order: at least 3 inputs
// ("<label> operator input num < 3"), a count among `counts` (the untagged
// "<type> layer unsupport input num: <n>"), X of rank 3 ("input data dim !=
// 3"). Then the inputs by position: X, W, R, B, sequence_lens, initial_h,
// initial_c, P, as many as are present. False after the record.
bool SelectInputs(const char* label, const char* type, const std::vector<NDArray*>& inputs,
                  std::initializer_list<size_t> counts, Inputs* in);

// The extents of one call.
struct Extents {
  uint32_t seq = 0;
  uint32_t batch = 0;
  uint32_t input = 0;
  uint32_t hidden = 0;
};

// The checks shared by the three operators after their input selection, in
// this order; the first failure is recorded under `label` and gives -1:
//  - every tensor used (the inputs present, the outputs written) float32 with
//    storage: the unsupported-type record under `type`;
//  - initial_h of rank 3 when present (hidden is then its dimension 2, else
//    W's dimension 1 / gates): "bias, peephole or initial state size too
//    small";
//  - W of shape (1, gates * hidden, input), R of rank 3 with at least one
//    direction and dimensions (gates * hidden, hidden), every GEMM dimension
//    within INT32_MAX: "weight or recurrence shape does not match
//    hidden_size";
//  - B of bias_values * hidden values at least, P of 3 * hidden, initial_h
//    and initial_c of batch * hidden: "bias, peephole or initial state size
//    too small";
//  - sequence_lens (int32 or int64) holding seq at every position:
//    "unsupported sequence_lens".
// `hidden_from_w` makes W's dimension 1 / gates the hidden size even with an
// initial_h. Fills `extents`.
int CheckShapes(const char* label, const char* type, const Inputs& in,
                const std::vector<NDArray*>& outputs, uint32_t gates, uint32_t bias_values,
                bool hidden_from_w, Extents* extents);

// "output size does not match" under `label` and false unless the output
// holds exactly `count` elements.
bool CheckOutputSize(const char* label, const NDArray& output, uint64_t count);
// Lstm's and Gru's outputs: at least one; Y of seq x batch x hidden
// elements, the others (Y_h, Y_c) of batch x hidden. False after the record.
bool CheckOutputs(const char* label, const std::vector<NDArray*>& outputs, const Extents& e);

// Copies `count` values of `from` into `to`, or zeros when `from` is null.
void CopyOrZero(const float* from, uint64_t count, float* to);

// Scratch of `count` floats (16-byte aligned) held by `holder`, which is
// allocated again only when it holds fewer; null when it cannot be
// allocated.
float* Scratch(NDArray* holder, uint64_t count);

// What an operator keeps from call to call: the outputs it writes and the
// holders of its working values and of the zeros of absent inputs.
struct Buffers {
  std::vector<NDArray*> written;
  NDArray work, bias_zeros, peephole_zeros;
};

// Scratch holding `count` zeros (written on every call).
float* Zeros(NDArray* holder, uint64_t count);

// The typed address of an optional input; null when absent.
inline const float* Data(const NDArray* t) { return t == nullptr ? nullptr : t->Dptr<float>(); }

}  // namespace recurrent
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_RECURRENT_COMMON_H_
