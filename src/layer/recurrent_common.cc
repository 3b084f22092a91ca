/*
 * Holds the checks and working-memory helpers shared by the recurrent operators. CheckSupported
 * refuses attribute settings by key. CheckOutputCount, SelectInputs, CheckShapes and CheckOutputs
 * validate one call; each logs one record and stops at the first problem, and CheckShapes fills
 * the Extents that CheckOutputs then sizes the outputs by. Scratch keeps float memory in an
 * NDArray holder across calls, and Zeros and CopyOrZero fill it.
 */
#include "layer/recurrent_common.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "layer/op_records.h"

namespace vanto {
namespace dnn {
namespace recurrent {

namespace {

template <typename T>
void Join(std::ostream& os, const std::vector<T>& values) {
  // The values are comma-separated without spaces: {1, 2, 3} prints as "1,2,3".
  for (size_t i = 0; i < values.size(); ++i) os << (i == 0 ? "" : ",") << values[i];
}

// The value of an attribute as the refusal shows it.
std::string Describe(const AttributeValue& value) {
  std::ostringstream os;
  // Alternatives 0 to 2 print directly and 4 to 6 print as joined lists; any other index, 3
  // included, prints only its index number.
  switch (value.index()) {
    case 0:
      os << std::get<0>(value);
      break;
    case 1:
      os << std::get<1>(value);
      break;
    case 2:
      os << std::get<2>(value);
      break;
    case 4:
      Join(os, std::get<4>(value));
      break;
    case 5:
      Join(os, std::get<5>(value));
      break;
    case 6:
      Join(os, std::get<6>(value));
      break;
    default:
      os << "(value of type " << value.index() << ")";
  }
  return os.str();
}

// Returns -1 so that a caller can return its result at once.
int Unsupported(const std::string& key, const AttributeValue& value) {
  VANTO_LOG_TAG(LS_ERROR, kVrErrorTag) << "unsupported " << key << ": " << Describe(value);
  return -1;
}

bool IsActivations(const AttributeValue& value, const std::vector<std::string>& expected) {
  // A single string matches only when exactly one activation is expected; a list must equal the
  // expected list entry by entry, in order.
  if (value.index() == 2) return expected.size() == 1 && std::get<2>(value) == expected[0];
  return value.index() == 6 && std::get<6>(value) == expected;
}

template <typename T>
bool AllEqual(const NDArray& t, uint32_t seq) {
  const T* v = t.Dptr<T>();
  // A tensor without data never matches, while one of zero elements always does; seq is cast to T
  // before each comparison.
  if (v == nullptr) return false;
  const uint32_t n = t.Shape().ProdSize();
  for (uint32_t i = 0; i < n; ++i) {
    if (v[i] != static_cast<T>(seq)) return false;
  }
  return true;
}

}  // namespace

int CheckSupported(const AttributeMap& attributes,
                   const std::vector<std::string>& default_activations) {
  auto it = attributes.find("direction");
  // An absent direction passes; a present one must be the string "forward".
  if (it != attributes.end() &&
      !(it->second.index() == 2 && std::get<2>(it->second) == "forward")) {
    return Unsupported("direction", it->second);
  }
  it = attributes.find("activations");
  if (it != attributes.end() && !IsActivations(it->second, default_activations)) {
    return Unsupported("activations", it->second);
  }
  // These keys are refused by their presence alone, whatever their value, and only the first one
  // found is reported.
  for (const char* key : {"clip", "activation_alpha", "activation_beta"}) {
    it = attributes.find(key);
    if (it != attributes.end()) return Unsupported(key, it->second);
  }
  return 0;
}

int CheckOutputCount(const char* label, int count, int max) {
  if (count < 1 || count > max) {
    VANTO_OP_ERROR(label) << "output_num_args out of range";
    return -1;
  }
  return 0;
}

bool SelectInputs(const char* label, const char* type, const std::vector<NDArray*>& inputs,
                  std::initializer_list<size_t> counts, Inputs* in) {
  const size_t count = inputs.size();
  // The floor is checked before the accepted counts, so two inputs always give the "< 3" record.
  if (count < 3) {
    VANTO_OP_ERROR(label) << "input num < 3";
    return false;
  }
  if (std::find(counts.begin(), counts.end(), count) == counts.end()) {
    VANTO_LOG(LS_ERROR) << type << " layer unsupport input num: " << count;
    return false;
  }
  if (inputs[0]->ndim() != 3) {
    VANTO_OP_ERROR(label) << "input data dim != 3";
    return false;
  }
  const NDArray** slots[] = {&in->x,         &in->w,         &in->r, &in->b, &in->sequence_lens,
                             &in->initial_h, &in->initial_c, &in->p};
  // Inputs fill the roles in order, up to eight; with four inputs the fourth becomes B, and roles
  // past the count are left untouched.
  for (size_t i = 0; i < count && i < 8; ++i) *slots[i] = inputs[i];
  return true;
}

int CheckShapes(const char* label, const char* type, const Inputs& in,
                const std::vector<NDArray*>& outputs, uint32_t gates, uint32_t bias_values,
                bool hidden_from_w, Extents* extents) {
  // sequence_lens is left out of this check because it holds integers; x, w and r are dereferenced
  // below without a null test, so SelectInputs must have found at least three inputs.
  for (const NDArray* t : {in.x, in.w, in.r, in.b, in.initial_h, in.initial_c, in.p}) {
    if (t != nullptr && !AllFloat32(type, {t})) return -1;
  }
  for (const NDArray* t : outputs) {
    if (!AllFloat32(type, {t})) return -1;
  }
  constexpr char kStateMessage[] = "bias, peephole or initial state size too small";
  constexpr char kWeightMessage[] = "weight or recurrence shape does not match hidden_size";
  const TShape& xs = in.x->Shape();
  const TShape& ws = in.w->Shape();
  const TShape& rs = in.r->Shape();
  // The extents are filled locally and copied out only after every check passes, so a failed call
  // leaves *extents as it was.
  Extents e;
  e.seq = xs[0];
  e.batch = xs[1];
  e.input = xs[2];
  const bool from_h = !hidden_from_w && in.initial_h != nullptr;
  // The rank is checked before dimension 2 is read, and the rank of W and R before their
  // dimensions are read.
  if (from_h && in.initial_h->ndim() != 3) {
    VANTO_OP_ERROR(label) << kStateMessage;
    return -1;
  }
  if (ws.ndim() != 3 || rs.ndim() != 3) {
    VANTO_OP_ERROR(label) << kWeightMessage;
    return -1;
  }
  // For example, gates 4 and W of shape (1, 32, 10) with no initial_h give hidden 8, gate_rows 32
  // and input 10. A W dimension 1 of 30 gives hidden 7 and gate_rows 28, which no longer equals
  // 30, so a width not divisible by gates is refused.
  e.hidden = from_h ? in.initial_h->Shape()[2] : ws[1] / gates;
  // The product is taken in 64 bits so that gates * hidden cannot wrap before the INT32_MAX test.
  const uint64_t gate_rows = uint64_t{gates} * e.hidden;
  if (ws[0] != 1 || ws[1] != gate_rows || ws[2] != e.input || rs[0] < 1 || rs[1] != gate_rows ||
      rs[2] != e.hidden || gate_rows > INT32_MAX || e.batch > INT32_MAX || e.input > INT32_MAX) {
    VANTO_OP_ERROR(label) << kWeightMessage;
    return -1;
  }
  const uint64_t state = uint64_t{e.batch} * e.hidden;
  struct Need {
    const NDArray* t;
    uint64_t values;
  };
  for (const Need& n :
       {Need{in.b, uint64_t{bias_values} * e.hidden}, Need{in.p, uint64_t{3} * e.hidden},
        Need{in.initial_h, state}, Need{in.initial_c, state}}) {
    // Absent inputs are skipped; for example, bias_values 8 with hidden 16 needs 128 bias values.
    if (n.t != nullptr && !HoldsElements(n.t->Shape(), n.values, true)) {
      VANTO_OP_ERROR(label) << kStateMessage;
      return -1;
    }
  }
  if (in.sequence_lens != nullptr) {
    const NDArray& s = *in.sequence_lens;
    // Any dtype other than int32 or int64 counts as unequal. Every entry must equal seq, so
    // varying lengths are refused, while an empty tensor passes.
    const bool equal = s.dtype() == kInt32   ? AllEqual<int32_t>(s, e.seq)
                       : s.dtype() == kInt64 ? AllEqual<int64_t>(s, e.seq)
                                             : false;
    if (!equal) {
      VANTO_OP_ERROR(label) << "unsupported sequence_lens";
      return -1;
    }
  }
  *extents = e;
  return 0;
}

bool CheckOutputSize(const char* label, const NDArray& output, uint64_t count) {
  if (!HoldsElements(output.Shape(), count)) {
    VANTO_OP_ERROR(label) << "output size does not match";
    return false;
  }
  return true;
}

float* Scratch(NDArray* holder, uint64_t count) {
  // TShape dimensions are 32-bit, so a count beyond UINT32_MAX cannot be given a shape.
  if (count > UINT32_MAX) return nullptr;
  // A holder that is already 1-D float32, holds at least `count` elements and has data is reused,
  // so repeated calls of the same size allocate nothing; otherwise it is replaced by a new tensor
  // of exactly `count`.
  const bool holds = holder->HasChunk() && holder->dtype() == kFloat32 && holder->ndim() == 1 &&
                     holder->Shape()[0] >= count && holder->RawData() != nullptr;
  if (!holds) *holder = NDArray(TShape{static_cast<uint32_t>(count)}, kFloat32);
  return holder->Dptr<float>();
}

bool CheckOutputs(const char* label, const std::vector<NDArray*>& outputs, const Extents& e) {
  const uint64_t state = uint64_t{e.batch} * e.hidden;
  if (outputs.empty()) {
    VANTO_OP_ERROR(label) << "output size does not match";
    return false;
  }
  for (size_t k = 0; k < outputs.size(); ++k) {
    // Y (output 0) needs seq * batch * hidden elements and every later output needs batch *
    // hidden: seq 5, batch 2 and hidden 3 give 30 and 6.
    if (!CheckOutputSize(label, *outputs[k], k == 0 ? e.seq * state : state)) return false;
  }
  return true;
}

float* Zeros(NDArray* holder, uint64_t count) {
  float* z = Scratch(holder, count);
  // Reused scratch may still hold values from an earlier call, so the zeros are written every
  // time.
  if (z != nullptr) CopyOrZero(nullptr, count, z);
  return z;
}

void CopyOrZero(const float* from, uint64_t count, float* to) {
  // Returning early keeps a null pointer with a zero count away from memset and memcpy.
  if (count == 0) return;
  if (from == nullptr) {
    std::memset(to, 0, count * sizeof(float));
  } else {
    std::memcpy(to, from, count * sizeof(float));
  }
}

}  // namespace recurrent
}  // namespace dnn
}  // namespace vanto
