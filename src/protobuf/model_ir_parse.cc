/*
 * Adapts a pointer and size_t length to protobuf's ArrayInputStream, whose length is an int, so
 * the checks run first and the cast never truncates; a null image of size 0 is accepted and parses
 * as an empty model.
 */
#include "protobuf/model_ir_parse.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <climits>

#include "model_ir.pb.h"

namespace vanto {
namespace dnn {

bool ParseModelProto(const void* image, size_t size, VANTREL_IR::ModelProto* model) {
  if (model == nullptr || size > static_cast<size_t>(INT_MAX)) return false;
  if (image == nullptr && size != 0) return false;
  google::protobuf::io::ArrayInputStream stream(image, static_cast<int>(size));
  return model->ParseFromZeroCopyStream(&stream);
}

}  // namespace dnn
}  // namespace vanto
