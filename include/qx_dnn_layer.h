/* Operator plug-ins for the model runtime (C++ only).
 *
 * A plug-in library implements an operator as a class derived from
 * vanto::dnn::VantrelLayer (or vanto::dnn::Layer) and exports, unmangled, a
 * creator named after the operator's type with "_layer_creator" appended:
 *
 *   class Echo : public vanto::dnn::VantrelLayer { ... };
 *   extern "C" vanto::dnn::Layer* Echo_layer_creator() { return new Echo; }
 *
 * A "Custom" node whose "custom_op_name" is "Echo" then runs it once the
 * library is named by QX_DNN_PLUGIN_PATH; alternatively a program registers
 * any creator under any type name with qxDNNRegisterLayerCreator. The library
 * binds to the runtime's classes when it is loaded: do not link it against
 * the runtime's internals beyond these headers. Build with the runtime's
 * source directory (src/) on the include path.
 */
#ifndef INCLUDE_QX_DNN_LAYER_H_
#define INCLUDE_QX_DNN_LAYER_H_

#ifndef __cplusplus
#error "qx_dnn_layer.h is a C++ header"
#endif

#include "layer/vantrel_layer.h"

#endif  /* INCLUDE_QX_DNN_LAYER_H_ */
