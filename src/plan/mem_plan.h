// Where the CPU tensors of a model's graph live during a run.
#ifndef SRC_PLAN_MEM_PLAN_H_
#define SRC_PLAN_MEM_PLAN_H_

#include <memory>
#include <string>

#include "model/graph.h"
#include "tensor/qx_dnn_ndarray.h"

namespace vanto {
namespace dnn {

class MemPlan {
 public:
  // 0 selects SequentialMemPlan, the only kind.
  using PlanType = int;
  static constexpr PlanType kSequential = 0;

  virtual ~MemPlan() = default;
  // Plans and allocates: 0 or a qxDNNStatus code.
  virtual int Build() = 0;
  // The tensor behind a node input or output name and the shape to view it
  // with. 0, or QX_DNN_STATUS_BAD_MODEL (both results null) for a name the
  // plan cannot serve.
  virtual int GetTensor(const std::string& name, NDArray** tensor, ShapeType** shape_type) = 0;
  // A planned copy with storage of its own; null when that cannot be
  // allocated.
  virtual std::shared_ptr<MemPlan> CopyNew() = 0;
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_PLAN_MEM_PLAN_H_
