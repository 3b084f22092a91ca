// Parsing of IR model images.
#ifndef SRC_PROTOBUF_MODEL_IR_PARSE_H_
#define SRC_PROTOBUF_MODEL_IR_PARSE_H_

#include <cstddef>

namespace VANTREL_IR {
class ModelProto;
}  // namespace VANTREL_IR

namespace vanto {
namespace dnn {

// Parses the whole image [image, image + size) as one ModelProto into *model.
// False for malformed data, invalid UTF-8 in a string field, nesting deeper
// than protobuf allows, and, without reading the image, for a size above
// INT_MAX, a null image with a non-zero size or a null model.
bool ParseModelProto(const void* image, size_t size, VANTREL_IR::ModelProto* model);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_PROTOBUF_MODEL_IR_PARSE_H_
