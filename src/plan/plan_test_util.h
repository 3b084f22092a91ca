// Helpers of the plan tests: graphs built in memory and a plan that only
// creates operators.
#ifndef SRC_PLAN_PLAN_TEST_UTIL_H_
#define SRC_PLAN_PLAN_TEST_UTIL_H_

#include <memory>
#include <string>
#include <vector>

#include "model/graph.h"
#include "plan/exec_plan.h"

namespace vanto {
namespace dnn {

inline std::shared_ptr<ShapeType> Shape(TShape shape, TypeFlag dtype = kFloat32) {
  auto shape_type = std::make_shared<ShapeType>();
  shape_type->shape_ = shape;
  shape_type->dtype_ = dtype;
  return shape_type;
}

class GraphBuilder {
 public:
  GraphBuilder& Op(const std::string& name, const std::string& type,
                   std::vector<std::string> inputs, std::vector<std::string> outputs) {
    graph_->AddNode(std::make_shared<Node>(name, type, std::move(inputs), std::move(outputs)));
    return *this;
  }
  GraphBuilder& Input(const std::string& name, TShape shape = {4}) {
    graph_->AddInput(name, Shape(shape));
    return *this;
  }
  GraphBuilder& Output(const std::string& name, TShape shape = {4}) {
    graph_->AddOutput(name, Shape(shape));
    return *this;
  }
  GraphBuilder& Value(const std::string& name, TShape shape = {4}, TypeFlag dtype = kFloat32) {
    graph_->SetValueInfo(name, Shape(shape, dtype));
    return *this;
  }
  GraphBuilder& Initializer(const std::string& name, TShape shape = {4}) {
    graph_->AddInitializer(name, std::make_shared<NDArray>(shape, kFloat32), Shape(shape));
    return *this;
  }
  // The last node added.
  Node& Last() { return *graph_->nodes().back(); }
  std::shared_ptr<Graph> Build() const { return graph_; }

 private:
  std::shared_ptr<Graph> graph_ = std::make_shared<Graph>();
};

// A plan of the base's own work (operators, memory plan); running is not its
// concern: Run completes at once.
class StubPlan : public ExecPlan {
 public:
  using ExecPlan::ExecPlan;
  int32_t InitializeContext(const qxrt_ri_input_info_t**, const uint32_t*,
                            const qxrt_ri_config_t*) override {
    return 0;
  }
  int32_t Run(uint32_t) override {
    done_ = true;
    return 0;
  }
  std::shared_ptr<ExecPlan> CopyNew(Engine*) override { return nullptr; }
  void* GetExtendInfo(const std::string&) override { return nullptr; }
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_PLAN_PLAN_TEST_UTIL_H_
