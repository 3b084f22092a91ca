// The operator registry: operator type name -> creator.
//
// Registering an operator type (one line in the operator's source file, in
// namespace vanto::dnn, after the class):
//
//   VANTO_REGISTER_LAYER(Conv);
//
// defines the creator `Conv_layer_creator` (returns `new Conv` as a Layer*)
// and the file's static `layer_registry` object, which registers "Conv" before
// main runs and unregisters it at exit. The type name, the class name and the
// creator's prefix are the same string.
//
// All operations hold one non-recursive mutex for their whole duration;
// CreateLayer calls the creator under it, so a creator must not call the
// registry.
#ifndef SRC_LAYER_LAYER_REGISTRY_H_
#define SRC_LAYER_LAYER_REGISTRY_H_

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "layer/layer.h"

namespace vanto {
namespace dnn {

class LayerFactory {
 public:
  // The process-wide registry, built by the first registration (before main)
  // and destroyed after every registration object.
  static LayerFactory& GetInstance();

  // A registry of its own (tests); the process-wide one is GetInstance().
  LayerFactory() = default;
  LayerFactory(const LayerFactory&) = delete;
  LayerFactory& operator=(const LayerFactory&) = delete;

  // Adds the creator, or replaces the one of a registered name after the
  // warning "layer <name> has been registered.". Always 0.
  int RegisterLayer(const std::string& type, LayerCreator creator);
  // 0, or QX_DNN_STATUS_BAD_ARGUMENT with the warning "layer <name> has not
  // been registered." when the name is absent.
  int UnregisterLayer(const std::string& type);
  // Case-sensitive; no record.
  bool IsRegistered(const std::string& type);
  // A new operator owned by the caller, or null: after an error record when
  // the name is absent, silently when the creator returns null.
  Layer* CreateLayer(const std::string& type);
  // Every registered name, unordered (diagnostics and tests).
  std::vector<std::string> RegisteredNames();

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, LayerCreator> creators_;
};

// One static object per operator source file: registers at start-up,
// unregisters the same name at exit (whatever creator it then holds).
class LayerRegistry {
 public:
  LayerRegistry(const std::string& type, LayerCreator creator);
  ~LayerRegistry();
  LayerRegistry(const LayerRegistry&) = delete;
  LayerRegistry& operator=(const LayerRegistry&) = delete;

 private:
  std::string type_name_;
};

}  // namespace dnn
}  // namespace vanto

// Use once per operator source file, inside namespace vanto::dnn, with the
// operator's class name (which is also its registered type name).
#define VANTO_REGISTER_LAYER(ClassName)                                \
  Layer* ClassName##_layer_creator() { return new ClassName(); }       \
  namespace {                                                          \
  LayerRegistry layer_registry(#ClassName, ClassName##_layer_creator); \
  }                                                                    \
  static_assert(true, "")

#endif  // SRC_LAYER_LAYER_REGISTRY_H_
