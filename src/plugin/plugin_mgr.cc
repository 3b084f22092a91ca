/*
 * Finds plug-in library files and keeps them open for symbol look-up. get_files turns a path into
 * candidate files, which LoadAllPlugins appends to files_. LoadAllPlugins then calls dlopen on
 * each listed file and keeps, in listing order, the handles that open. GetPluginApi asks those
 * handles in that order, and the destructor closes them.
 */
#include "plugin/plugin_mgr.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include "plugin/file_utiles.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {

namespace {

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

int get_files(const std::string& path, std::list<std::string>* files) {
  struct stat st;
  // A path that cannot be examined, such as a missing one, fails without a log record; only an
  // existing directory that will not open is logged.
  if (stat(path.c_str(), &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
      VANTO_LOG(LS_ERROR) << "open " << path << " fail.";
      return -1;
    }
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      // Only the end of the name is checked, so subdirectories and non-libraries ending in ".so"
      // are listed and left for dlopen to reject. The separator is added even when path already
      // ends in '/'.
      if (EndsWith(name, ".so")) files->push_back(path + "/" + name);
    }
    closedir(dir);
    return 0;
  }
  if (S_ISREG(st.st_mode)) {
    files->push_back(path);
    return 0;
  }
  return -1;
}

PlugInMgr* PlugInMgr::GetInstance() {
  static PlugInMgr instance;
  return &instance;
}

PlugInMgr::~PlugInMgr() {
  // For the process-wide instance this runs at exit.
  for (void* handle : handles_) dlclose(handle);
}

void PlugInMgr::LoadAllPlugins(const char* path) {
  if (path == nullptr) {
    VANTO_LOG(LS_ERROR) << "there is no plugin dir path";
    return;
  }
  if (get_files(path, &files_) != 0) return;
  for (const std::string& file : files_) {
    dlerror();  // drop a stale error text
    void* handle = dlopen(file.c_str(), RTLD_LAZY);
    if (handle != nullptr) {
      handles_.push_back(handle);
    } else {
      const char* error = dlerror();
      VANTO_LOG(LS_ERROR) << "dlopen error: " << (error != nullptr ? error : "");
    }
  }
}

void* PlugInMgr::GetPluginApi(const char* name) const {
  if (name == nullptr) return nullptr;
  for (void* handle : handles_) {
    dlerror();  // drop a stale error text
    void* symbol = dlsym(handle, name);
    // Success is judged by dlerror rather than by the address, because a symbol may be defined
    // with the value null.
    if (dlerror() == nullptr) return symbol;
  }
  return nullptr;
}

}  // namespace dnn
}  // namespace vanto
