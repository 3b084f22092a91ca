// Listing of operator plug-in library files.
#ifndef SRC_PLUGIN_FILE_UTILES_H_
#define SRC_PLUGIN_FILE_UTILES_H_

#include <list>
#include <string>

namespace vanto {
namespace dnn {

// Appends the plug-in files of `path` to `files`: the path itself when it
// names a regular file (whatever its name), every entry of a directory whose
// name ends in ".so" (as path + "/" + name, in listing order). Returns 0, or
// -1 when the path is neither (also when it cannot be examined) or the
// directory cannot be opened ("open <path> fail.").
int get_files(const std::string& path, std::list<std::string>* files);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_PLUGIN_FILE_UTILES_H_
