/*
 * Defines the attribute interface's destructors out of line and implements each NodeAttribute
 * getter by forwarding to GetValue. Every overload therefore shares one lookup, one exact type
 * check and one rule: a miss returns -1 without touching the target.
 */
#include "model/node_attribute.h"

namespace vanto {
namespace dnn {

// A non-inline virtual destructor gives the class a home for its vtable and type information in
// this library, and the cross-library dynamic_cast depends on that.
Attribute::~Attribute() = default;

NodeAttribute::~NodeAttribute() = default;

int NodeAttribute::GetAttributeValue(int* value, const char* name) const {
  return GetValue(value, name);
}
int NodeAttribute::GetAttributeValue(float* value, const char* name) const {
  return GetValue(value, name);
}
int NodeAttribute::GetAttributeValue(std::string* value, const char* name) const {
  return GetValue(value, name);
}
int NodeAttribute::GetAttributeValue(NDArray* value, const char* name) const {
  return GetValue(value, name);
}
int NodeAttribute::GetAttributeValue(std::vector<int>* value, const char* name) const {
  return GetValue(value, name);
}
int NodeAttribute::GetAttributeValue(std::vector<float>* value, const char* name) const {
  return GetValue(value, name);
}
int NodeAttribute::GetAttributeValue(std::vector<std::string>* value, const char* name) const {
  return GetValue(value, name);
}
int NodeAttribute::GetAttributeValue(std::vector<NDArray>* value, const char* name) const {
  return GetValue(value, name);
}

}  // namespace dnn
}  // namespace vanto
