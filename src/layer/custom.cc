#include "layer/custom.h"

#include "layer/layer_registry.h"
#include "plugin/plugin_mgr.h"
#include "util/common.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {

namespace {

constexpr char kType[] = "Custom";

// The operator of `name`: from the registry when it knows the name, else
// from a plug-in's creator. Null after a record when there is none.
Layer* CreateWrapped(const std::string& name) {
  LayerFactory& factory = LayerFactory::GetInstance();
  if (factory.IsRegistered(name)) {
    // The name may have been removed meanwhile; the registry then logs.
    Layer* layer = factory.CreateLayer(name);
    if (layer == nullptr) VANTO_LOG(LS_ERROR) << "creator of layer " << name << " returned null";
    return layer;
  }
  const std::string symbol = name + "_layer_creator";
  auto creator =
      reinterpret_cast<LayerCreator>(PlugInMgr::GetInstance()->GetPluginApi(symbol.c_str()));
  if (creator == nullptr) {
    VANTO_LOG(LS_ERROR) << symbol << " not found";
    return nullptr;
  }
  Layer* layer = creator();
  if (layer == nullptr) VANTO_LOG(LS_ERROR) << symbol << " returned null";
  return layer;
}

}  // namespace

Custom::~Custom() = default;

std::string Custom::StripApiSuffix(std::string name) {
  static const std::string kApi = "_VR_API";
  for (size_t pos = name.find(kApi); pos != std::string::npos; pos = name.find(kApi, pos)) {
    name.erase(pos, kApi.size());
  }
  return name;
}

int Custom::Init(const Attribute& attribute) {
  const auto* node_attribute = dynamic_cast<const NodeAttribute*>(&attribute);
  if (node_attribute == nullptr) {
    VANTO_LOG(LS_ERROR) << "layer Custom needs a node attribute";
    return -1;
  }
  std::string name;
  if (ReadValue(node_attribute->attr_map(), &name, "custom_op_name", kType) != 0) return -1;
  name = StripApiSuffix(std::move(name));

  std::shared_ptr<Layer> wrapped(CreateWrapped(name));
  if (wrapped == nullptr) return -1;
  const int status = wrapped->Init(attribute);
  if (status != 0) return status;
  // The plan hands a Custom node exactly one input and one output.
  if (wrapped->GetInputCount() != 1 || wrapped->GetOutputCount() != 1) {
    VANTO_LOG_TAG(LS_ERROR, kVrErrorTag) << "Custom operator wrapped op[" << wrapped->GetType()
                                         << "] must have 1 input and 1 output";
    return -1;
  }
  // Bound only once it is usable: Forward fails until then.
  layer_ = std::move(wrapped);
  return 0;
}

int Custom::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs,
                    const qxDNNInferCtrlParam* ctrl) {
  if (layer_ == nullptr) {
    VANTO_LOG_TAG(LS_ERROR, kVrErrorTag) << "Custom operator is not initialized";
    return -1;
  }
  return layer_->Forward(inputs, outputs, ctrl);
}

std::string Custom::GetType() const { return layer_ != nullptr ? layer_->GetType() : kType; }

VANTO_REGISTER_LAYER(Custom);

}  // namespace dnn
}  // namespace vanto
