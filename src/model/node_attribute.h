// Node attributes as operators see them.
//
// AttributeValue, Attribute and NodeAttribute cross the plug-in boundary:
// operators built outside the runtime are compiled against the alternative
// order of AttributeValue and the virtual order of Attribute, so neither may
// change. This header includes nothing but the tensor and the standard
// library.
#ifndef SRC_MODEL_NODE_ATTRIBUTE_H_
#define SRC_MODEL_NODE_ATTRIBUTE_H_

#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tensor/qx_dnn_ndarray.h"

// Plug-ins dynamic_cast across library boundaries: keep the type visible.
#ifndef VANTO_DNN_EXPORT
#define VANTO_DNN_EXPORT __attribute__((visibility("default")))
#endif

namespace vanto {
namespace dnn {

// One attribute value. The alternative index is part of the interface:
// 0 int, 1 float, 2 string, 3 NDArray, 4 list of int, 5 list of float,
// 6 list of strings, 7 list of NDArray, 8 TypeFlag, 9 list of TypeFlag.
// IR attributes produce 0 to 6 only. An NDArray value shares its storage with
// every copy.
using AttributeValue =
    std::variant<int, float, std::string, NDArray, std::vector<int>, std::vector<float>,
                 std::vector<std::string>, std::vector<NDArray>, TypeFlag, std::vector<TypeFlag>>;

// Attribute name to value; one entry per name.
using AttributeMap = std::unordered_map<std::string, AttributeValue>;

// Kinds of IR attribute, numbered as in the IR schema (there is no 5).
enum AttributeType : int {
  kAttrUndefined = 0,
  kAttrFloat = 1,
  kAttrInt = 2,
  kAttrString = 3,
  kAttrTensor = 4,
  kAttrFloats = 6,
  kAttrInts = 7,
  kAttrStrings = 8,
  kAttrTensors = 9,
};

// The attributes of one node, as every operator's Init receives them. Each
// getter stores the value of `name` into *value and returns 0 when the value
// exists and is of the getter's type; otherwise it returns -1 and leaves
// *value as it was. There is no conversion between types.
class VANTO_DNN_EXPORT Attribute {
 public:
  virtual ~Attribute();
  virtual int GetAttributeValue(int* value, const char* name) const = 0;
  virtual int GetAttributeValue(float* value, const char* name) const = 0;
  virtual int GetAttributeValue(std::string* value, const char* name) const = 0;
  virtual int GetAttributeValue(NDArray* value, const char* name) const = 0;
  virtual int GetAttributeValue(std::vector<int>* value, const char* name) const = 0;
  virtual int GetAttributeValue(std::vector<float>* value, const char* name) const = 0;
  virtual int GetAttributeValue(std::vector<std::string>* value, const char* name) const = 0;
  virtual int GetAttributeValue(std::vector<NDArray>* value, const char* name) const = 0;
};

// The one implementation of Attribute: the node's attribute map. Filled on
// the loading thread, read-only afterwards; reads never insert, so any number
// of threads may read at once.
class VANTO_DNN_EXPORT NodeAttribute : public Attribute {
 public:
  NodeAttribute() = default;
  NodeAttribute(const NodeAttribute&) = default;
  NodeAttribute& operator=(const NodeAttribute&) = default;
  ~NodeAttribute() override;

  int GetAttributeValue(int* value, const char* name) const override;
  int GetAttributeValue(float* value, const char* name) const override;
  int GetAttributeValue(std::string* value, const char* name) const override;
  int GetAttributeValue(NDArray* value, const char* name) const override;
  int GetAttributeValue(std::vector<int>* value, const char* name) const override;
  int GetAttributeValue(std::vector<float>* value, const char* name) const override;
  int GetAttributeValue(std::vector<std::string>* value, const char* name) const override;
  int GetAttributeValue(std::vector<NDArray>* value, const char* name) const override;

  // The getters' behaviour for any alternative type T.
  template <typename T>
  int GetValue(T* value, const char* name) const {
    if (value == nullptr || name == nullptr) return -1;
    auto it = attr_map_.find(name);
    if (it == attr_map_.end()) return -1;
    const T* held = std::get_if<T>(&it->second);
    if (held == nullptr) return -1;
    *value = *held;
    return 0;
  }

  const AttributeMap& attr_map() const { return attr_map_; }
  bool Has(const std::string& name) const { return attr_map_.count(name) != 0; }
  // Adds `name` or replaces its value.
  void Set(const std::string& name, AttributeValue value) {
    attr_map_.insert_or_assign(name, std::move(value));
  }

 private:
  AttributeMap attr_map_;
};

// The alternative order is an ABI: pin it.
namespace attribute_abi {
template <size_t I, typename T>
constexpr bool kAt = std::is_same_v<std::variant_alternative_t<I, AttributeValue>, T>;
static_assert(std::variant_size_v<AttributeValue> == 10);
static_assert(kAt<0, int> && kAt<1, float> && kAt<2, std::string> && kAt<3, NDArray> &&
              kAt<4, std::vector<int>> && kAt<5, std::vector<float>> &&
              kAt<6, std::vector<std::string>> && kAt<7, std::vector<NDArray>> &&
              kAt<8, TypeFlag> && kAt<9, std::vector<TypeFlag>>);
}  // namespace attribute_abi

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_MODEL_NODE_ATTRIBUTE_H_
