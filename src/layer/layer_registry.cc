/*
 * Maps operator type names to creator functions in one hash map guarded by a mutex. Registration
 * objects add a name when they are constructed and remove it when they are destroyed. CreateLayer
 * looks up the name and calls the creator while still holding the lock, returning a new object
 * each time. Duplicate registration and missing names produce warnings, while a missing name at
 * creation produces an error.
 */
#include "layer/layer_registry.h"

#include "qx_dnn.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {

LayerFactory& LayerFactory::GetInstance() {
  // The function-local static is built on first use. A registration object's constructor in
  // another file therefore finds the registry whatever the order of static initialisation.
  static LayerFactory instance;
  return instance;
}

int LayerFactory::RegisterLayer(const std::string& type, LayerCreator creator) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = creators_.find(type);
  if (it != creators_.end()) {
    VANTO_LOG(LS_WARNING) << "layer " << type << " has been registered.";
    // The later creator replaces the earlier one, and the call still returns 0.
    it->second = creator;
  } else {
    creators_.emplace(type, creator);
  }
  return 0;
}

int LayerFactory::UnregisterLayer(const std::string& type) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = creators_.find(type);
  if (it == creators_.end()) {
    VANTO_LOG(LS_WARNING) << "layer " << type << " has not been registered.";
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  creators_.erase(it);
  return 0;
}

bool LayerFactory::IsRegistered(const std::string& type) {
  std::lock_guard<std::mutex> lock(mutex_);
  return creators_.find(type) != creators_.end();
}

Layer* LayerFactory::CreateLayer(const std::string& type) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = creators_.find(type);
  if (it == creators_.end()) {
    VANTO_LOG(LS_ERROR) << "layer " << type << " has not been registered.";
    return nullptr;
  }
  // A null creator, or one that returns null, yields null with no record.
  return it->second != nullptr ? it->second() : nullptr;
}

std::vector<std::string> LayerFactory::RegisteredNames() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  names.reserve(creators_.size());
  for (const auto& entry : creators_) names.push_back(entry.first);
  return names;
}

LayerRegistry::LayerRegistry(const std::string& type, LayerCreator creator) : type_name_(type) {
  LayerFactory::GetInstance().RegisterLayer(type_name_, creator);
}

// Removal is by name only. If the name was already removed, this call warns and returns the
// bad-argument status, which is ignored here.
LayerRegistry::~LayerRegistry() { LayerFactory::GetInstance().UnregisterLayer(type_name_); }

}  // namespace dnn
}  // namespace vanto
