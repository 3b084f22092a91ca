// Run-time registration of custom CPU operators. Both functions keep C++
// linkage: they take the operator interface type.
#include "layer/layer_registry.h"
#include "qx_dnn.h"
#include "vantolog/logging.h"

qxDNNStatus qxDNNRegisterLayerCreator(const char* layerType, vanto::dnn::Layer* (*layerCreator)()) {
  if (layerType == nullptr) {
    VANTO_LOG(LS_ERROR) << "layerType is null pointer";
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  if (layerCreator == nullptr) {
    VANTO_LOG(LS_ERROR) << "layerCreator is null pointer";
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  return vanto::dnn::LayerFactory::GetInstance().RegisterLayer(layerType, layerCreator);
}

qxDNNStatus qxDNNUnregisterLayerCreator(const char* layerType) {
  if (layerType == nullptr) {
    VANTO_LOG(LS_ERROR) << "layerType is null pointer";
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  return vanto::dnn::LayerFactory::GetInstance().UnregisterLayer(layerType);
}
