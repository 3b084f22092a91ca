// The CPU operator interface.
//
// Every CPU node of a model runs through a Layer: the built-in operators (all
// derived from VantrelLayer), the Custom operator and operators that plug-in
// libraries create. Plug-ins are compiled separately against this header and
// bound to the runtime when they are loaded, so the class layout is an ABI:
// no data members, and exactly these six virtual operations in this order.
// Do not add, remove or reorder any of them.
//
// Usage by the execution plan, per node: create through the registry, Init
// once (loading thread), compare GetInputCount/GetOutputCount with the node,
// then Forward for every run, possibly from several worker threads at once:
// Forward keeps per-call state in locals and treats members as read-only.
#ifndef SRC_LAYER_LAYER_H_
#define SRC_LAYER_LAYER_H_

#include <string>
#include <vector>

#include "model/node_attribute.h"
#include "tensor/qx_dnn_ndarray.h"

namespace vanto {
namespace dnn {

// The control record as the operator interface names it. Distinct from the
// public ::qxDNNInferCtrlParam; no operator reads it and the plan passes null.
struct qxDNNInferCtrlParam;

class VANTO_DNN_EXPORT Layer {
 public:
  virtual ~Layer();
  // The node's attributes; the default reads nothing and succeeds.
  virtual int Init(const Attribute& attribute) {
    (void)attribute;
    return 0;
  }
  // One pointer per node input and output, in node order; outputs are shaped
  // and allocated by the plan and never reshaped here. 0 or -1.
  virtual int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs,
                      const qxDNNInferCtrlParam* ctrl) = 0;
  // Asked after Init, so they may depend on the attributes.
  virtual int GetInputCount() const { return 1; }
  virtual int GetOutputCount() const { return 1; }
  // The registered type name (safe to call from any thread).
  virtual std::string GetType() const = 0;
};

// A function that allocates a new operator with `new`; the caller owns it and
// destroys it through the virtual destructor.
using LayerCreator = Layer* (*)();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_LAYER_H_
