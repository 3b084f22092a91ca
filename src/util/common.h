// Attribute readers for operators' Init.
//
//   int Init(const AttributeMap& attrs) override {
//     if (ReadValue(attrs, &kernel_, "kernel_shape", "Conv") != 0) return -1;
//     if (ReadValueWithDefault(attrs, &group_, "group", 1, "Conv") != 0) return -1;
//     return 0;
//   }
//
// Instances exist for int, float, std::string, NDArray, std::vector<int> and
// std::vector<float>; each is bound to exactly that AttributeValue
// alternative, without conversion. A list replaces the target's contents; an
// NDArray target shares the attribute's storage. On failure (-1) the target
// is unchanged and a "VR:ERROR" record names the operator:
//   absent key (ReadValue only): "op_name:<op> invalid attr key <key>"
//   wrong alternative:           "op_name:<op> invalid attr DType"
// ReadValueWithDefault stores the default for an absent key and returns 0
// without a record; a present key of the wrong type is still a failure.
#ifndef SRC_UTIL_COMMON_H_
#define SRC_UTIL_COMMON_H_

#include <string>
#include <vector>

#include "model/node_attribute.h"
#include "tensor/qx_dnn_ndarray.h"

namespace vanto {
namespace dnn {

// Keeps the default argument out of template deduction, so that
// ReadValueWithDefault(attrs, &str, "mode", "constant", op) and
// ReadValueWithDefault(attrs, &alpha, "alpha", 1.0, op) deduce T from the
// target alone.
template <typename T>
struct NonDeduced {
  using type = T;
};

template <typename T>
int ReadValue(const AttributeMap& attributes, T* value, const std::string& key,
              const std::string& op_name);

template <typename T>
int ReadValueWithDefault(const AttributeMap& attributes, T* value, const std::string& key,
                         const typename NonDeduced<T>::type& default_value,
                         const std::string& op_name);

// The six value types of the readers: X(type) for each.
#define VANTO_DNN_READER_VALUE_TYPES(X) \
  X(int) X(float) X(std::string) X(NDArray) X(std::vector<int>) X(std::vector<float>)

#define VANTO_DNN_READER_EXTERN(T)                                                         \
  extern template int ReadValue<T>(const AttributeMap&, T*, const std::string&,            \
                                   const std::string&);                                    \
  extern template int ReadValueWithDefault<T>(const AttributeMap&, T*, const std::string&, \
                                              const T&, const std::string&);
VANTO_DNN_READER_VALUE_TYPES(VANTO_DNN_READER_EXTERN)
#undef VANTO_DNN_READER_EXTERN

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_UTIL_COMMON_H_
