// Operator plug-in libraries: opened once, while the runtime configuration is
// built, from QX_DNN_PLUGIN_PATH; searched for symbols in load order.
#ifndef SRC_PLUGIN_PLUGIN_MGR_H_
#define SRC_PLUGIN_PLUGIN_MGR_H_

#include <list>
#include <string>
#include <vector>

namespace vanto {
namespace dnn {

class PlugInMgr {
 public:
  // The process-wide manager, created empty on first use.
  static PlugInMgr* GetInstance();

  // Lists `path` (a library file, or a directory whose ".so" entries are
  // taken) and opens every listed library with lazy binding. Failures are
  // logged and skipped.
  void LoadAllPlugins(const char* path);
  // The address of `name` in the first opened library whose look-up reports
  // no error, or null. No record. (A symbol may legitimately be null.)
  void* GetPluginApi(const char* name) const;

  const std::vector<void*>& handles() const { return handles_; }
  const std::list<std::string>& files() const { return files_; }

  // A manager of its own (tests); the process-wide one is GetInstance().
  // Destruction closes the opened libraries: objects they created must be
  // gone by then.
  PlugInMgr() = default;
  ~PlugInMgr();
  PlugInMgr(const PlugInMgr&) = delete;
  PlugInMgr& operator=(const PlugInMgr&) = delete;

 private:
  std::vector<void*> handles_;    // opened libraries, in load order
  std::list<std::string> files_;  // listed library files, opened or not
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_PLUGIN_PLUGIN_MGR_H_
