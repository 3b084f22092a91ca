/*
 * Finds plug-in library files and keeps them open for symbol lookup. get_files turns a path into
 * candidate files, and LoadAllPlugins opens each newly listed file, keeping the handles the loader
 * accepts. GetPluginApi searches those handles in load order, and the destructor closes them all.
 * files_ and handles_ only grow, so repeated loads append.
 */
#include "tool_plugin.h"

#include <dirent.h>
#include <dlfcn.h>
#include <glog/logging.h>
#include <sys/stat.h>

#include <cstring>

namespace vrt_tool {
namespace {

bool EndsWithSo(const char* name) {
  const size_t length = std::strlen(name);
  // The length test keeps name + length - 3 inside the string. "b.so.1" does not match.
  return length >= 3 && std::strcmp(name + length - 3, ".so") == 0;
}

}  // namespace

int get_files(const std::string& path, std::vector<std::string>& files) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return -1;
  if (S_ISDIR(info.st_mode)) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
      LOG(ERROR) << "open " << path << " fail.";
      return -1;
    }
    while (const dirent* entry = readdir(dir)) {
      // Entries are not filtered by type, so a subdirectory whose name ends in ".so" is listed
      // too.
      if (EndsWithSo(entry->d_name)) files.push_back(path + "/" + entry->d_name);
    }
    closedir(dir);
    return 0;
  }
  if (S_ISREG(info.st_mode)) {
    files.push_back(path);
    return 0;
  }
  return -1;
}

ToolPlugIn& ToolPlugIn::GetInstance() {
  static ToolPlugIn instance;
  return instance;
}

ToolPlugIn::~ToolPlugIn() {
  for (void* handle : handles_) dlclose(handle);
}

void ToolPlugIn::LoadAllPlugins(const char* path) {
  if (path == nullptr) {
    LOG(ERROR) << "there is no plugin dir path";
    return;
  }
  // Only the files appended by this call are opened, so earlier handles are not opened twice.
  const size_t first_new = files_.size();
  if (get_files(path, files_) != 0) return;
  for (size_t i = first_new; i < files_.size(); ++i) {
    // Clears any pending error so the check below sees only this dlopen's error.
    dlerror();
    void* handle = dlopen(files_[i].c_str(), RTLD_LAZY);
    if (handle == nullptr || dlerror() != nullptr) continue;
    handles_.push_back(handle);
  }
}

void* ToolPlugIn::GetPluginApi(const char* symbol) const {
  if (symbol == nullptr) return nullptr;
  for (void* handle : handles_) {
    dlerror();
    void* address = dlsym(handle, symbol);
    // A symbol's address may itself be null, so dlerror, not the address, decides whether the
    // lookup succeeded.
    if (dlerror() == nullptr) return address;
  }
  return nullptr;
}

}  // namespace vrt_tool
