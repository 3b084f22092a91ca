/*
 * Implements the attribute readers: both look the key up through Find, which reports an absent key
 * separately from a type mismatch and logs only the mismatch, then copy the held alternative into
 * the target. ReadValue adds the absent-key record; ReadValueWithDefault stores the default
 * instead.
 */
#include "util/common.h"

#include <variant>

#include "vantolog/logging.h"

namespace vanto {
namespace dnn {

namespace {

// The stored value of `key` when it holds T's alternative. Logs and returns
// null for a wrong alternative; returns null silently (with *absent set) for
// an absent key.
template <typename T>
const T* Find(const AttributeMap& attributes, const std::string& key, const std::string& op_name,
              bool* absent) {
  auto it = attributes.find(key);
  *absent = it == attributes.end();
  if (*absent) return nullptr;
  // get_if matches the exact alternative only, so a float attribute read into an int target counts
  // as a wrong type.
  const T* held = std::get_if<T>(&it->second);
  if (held == nullptr) {
    VANTO_LOG_TAG(LS_ERROR, kVrErrorTag) << "op_name:" << op_name << " invalid attr DType";
  }
  return held;
}

}  // namespace

template <typename T>
int ReadValue(const AttributeMap& attributes, T* value, const std::string& key,
              const std::string& op_name) {
  bool absent = false;
  const T* held = Find<T>(attributes, key, op_name, &absent);
  if (absent) {
    VANTO_LOG_TAG(LS_ERROR, kVrErrorTag) << "op_name:" << op_name << " invalid attr key " << key;
  }
  // An absent key also reaches here with held null, right after its key record, so the target is
  // left untouched.
  if (held == nullptr) return -1;
  *value = *held;
  return 0;
}

template <typename T>
int ReadValueWithDefault(const AttributeMap& attributes, T* value, const std::string& key,
                         const typename NonDeduced<T>::type& default_value,
                         const std::string& op_name) {
  bool absent = false;
  const T* held = Find<T>(attributes, key, op_name, &absent);
  if (absent) {
    *value = default_value;
    return 0;
  }
  if (held == nullptr) return -1;
  *value = *held;
  return 0;
}

#define VANTO_DNN_READER_INSTANCE(T)                                                          \
  template int ReadValue<T>(const AttributeMap&, T*, const std::string&, const std::string&); \
  template int ReadValueWithDefault<T>(const AttributeMap&, T*, const std::string&, const T&, \
                                       const std::string&);
// Explicit instances for the six listed types, matching the extern declarations in the header; any
// other T has no definition to link against.
VANTO_DNN_READER_VALUE_TYPES(VANTO_DNN_READER_INSTANCE)
#undef VANTO_DNN_READER_INSTANCE

}  // namespace dnn
}  // namespace vanto
