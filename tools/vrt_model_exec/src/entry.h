// The tool's entry: mode word, help and version, flags, logging set-up and
// parameter checks, plus the small string helpers the modes share.
#ifndef VRT_MODEL_EXEC_ENTRY_H_
#define VRT_MODEL_EXEC_ENTRY_H_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vrt_tool {

// The tool's own version, printed by "-v" without asking the runtime.
inline constexpr const char kToolVersion[] = "1.8.1";

// Everything main does; returns the exit status.
int RunTool(int argc, char** argv);

// Writes the usage text to standard output.
void print_usage();
// The usage text itself.
std::string UsageText();

// Appends to out the pieces of text between occurrences of delim (empty
// pieces included; out is not cleared). Once out holds max_pieces - 1
// strings after an append, the rest of the text becomes the last piece;
// -1 means no limit.
void split(const std::string& text, char delim, std::vector<std::string>& out, int max_pieces = -1);

// Elapsed time as the tool prints it: whole microseconds, in milliseconds.
float ElapsedMilliseconds(std::chrono::steady_clock::duration elapsed);

// Logs "<call> failed, error code:<status>" and returns status.
int LogFailed(const char* call, int status);

// Creates or empties "profiler.log" in dir; whether that succeeded.
bool is_folder_exist(std::string dir);

// Receives one operator registration: the type name and the creator address.
using LayerRegistrar = std::function<void(const std::string& type, void* creator)>;
// Receives one operator type to unregister.
using LayerUnregistrar = std::function<void(const std::string& type)>;

// Hands every comma-separated type of --unregister_op to unregister.
void apply_unregister_op(const LayerUnregistrar& unregister);
// Loads the plug-ins of --plugin_dir and hands every "type=symbol" pair of
// --register_op, resolved in them, to register_layer. 0, or -1 after an
// error record; pairs before a failing one stay registered.
int apply_register_op(const LayerRegistrar& register_layer);

}  // namespace vrt_tool

#endif  // VRT_MODEL_EXEC_ENTRY_H_
