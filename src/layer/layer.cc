#include "layer/layer.h"

namespace vanto {
namespace dnn {

// Out of line: the vtable and type information live once, in the runtime,
// where plug-ins bind to them.
Layer::~Layer() = default;

}  // namespace dnn
}  // namespace vanto
