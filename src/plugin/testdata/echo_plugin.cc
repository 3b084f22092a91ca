// An operator plug-in for the tests, built against the public plug-in header
// only and not linked to the runtime: its references to VantrelLayer bind to
// the runtime when the library is loaded.
//
// Echo: out = in x "scale" (float attribute, required), float32 tensors of
// equal element count.
#include <stdint.h>

#include <string>
#include <variant>
#include <vector>

#include "qx_dnn_layer.h"

namespace {

using vanto::dnn::AttributeMap;
using vanto::dnn::Layer;
using vanto::dnn::NDArray;

class Echo : public vanto::dnn::VantrelLayer {
 public:
  ~Echo() override = default;
  int Init(const AttributeMap& attributes) override {
    auto it = attributes.find("scale");
    if (it == attributes.end() || !std::holds_alternative<float>(it->second)) return -1;
    scale_ = std::get<float>(it->second);
    return 0;
  }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override {
    const NDArray& in = *inputs[0];
    NDArray& out = *outputs[0];
    if (in.dtype() != vanto::dnn::kFloat32 || out.dtype() != vanto::dnn::kFloat32 ||
        in.Shape().ProdSize() != out.Shape().ProdSize()) {
      return -1;
    }
    const float* src = static_cast<const float*>(in.RawData());
    float* dst = static_cast<float*>(out.RawData());
    for (uint32_t i = 0; i < in.Shape().ProdSize(); ++i) dst[i] = src[i] * scale_;
    return 0;
  }
  std::string GetType() const override { return "Echo"; }

 private:
  float scale_ = 1.0f;
};

}  // namespace

extern "C" Layer* Echo_layer_creator() { return new Echo(); }

// A creator that fails.
extern "C" Layer* Null_layer_creator() { return nullptr; }

// A symbol that exists with the value null.
asm(".globl Zero_layer_creator\n.set Zero_layer_creator, 0\n");
