// The tool's own plug-in loader for --register_op: opens the libraries of
// --plugin_dir and looks creator symbols up in them. The libraries stay open
// until the loader is destroyed at process exit.
#ifndef VRT_MODEL_EXEC_TOOL_PLUGIN_H_
#define VRT_MODEL_EXEC_TOOL_PLUGIN_H_

#include <string>
#include <vector>

namespace vrt_tool {

// Appends to files the path itself when it is a regular file, or every
// entry of the directory whose name ends in ".so", in listing order.
// 0, or -1 when the path is neither or cannot be read.
int get_files(const std::string& path, std::vector<std::string>& files);

class ToolPlugIn {
 public:
  // The process-wide loader, created on first use.
  static ToolPlugIn& GetInstance();

  ToolPlugIn() = default;
  ~ToolPlugIn();
  ToolPlugIn(const ToolPlugIn&) = delete;
  ToolPlugIn& operator=(const ToolPlugIn&) = delete;

  // Opens the library file, or every ".so" of the directory; libraries the
  // dynamic loader refuses are skipped.
  void LoadAllPlugins(const char* path);
  // The symbol's address in the first loaded library that has it, or null.
  void* GetPluginApi(const char* symbol) const;

 private:
  std::vector<void*> handles_;
  std::vector<std::string> files_;
};

}  // namespace vrt_tool

#endif  // VRT_MODEL_EXEC_TOOL_PLUGIN_H_
