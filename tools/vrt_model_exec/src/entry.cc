/*
 * Runs the model tool from its command line. RunTool first looks at the first argument alone, for
 * help, version or one of the three mode words, and only then parses the flags, sets up logging
 * and checks the model, profile and input parameters. After that it applies the operator
 * unregistrations and plug-in registrations, loads every model file into one packed handle, runs
 * the chosen mode on it and releases the handle. The usage text is built from the option table and
 * the fixed example table, laid out in columns of set widths. split, ElapsedMilliseconds and
 * LogFailed are shared with the modes.
 */
#include "entry.h"

#include <glog/logging.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "flags.h"
#include "infer.h"
#include "model_info.h"
#include "perf.h"
#include "qx_dnn.h"
#include "tool_plugin.h"

namespace vrt_tool {
namespace {

// These are column widths for std::setw under std::left. A longer value is printed whole and
// pushes the rest of its line to the right.
constexpr int kOptionWidth = 30;
constexpr int kInstructionWidth = 20;
constexpr int kTypeWidth = 8;
constexpr int kExampleHeadWidth = 35;
constexpr int kExampleCellWidth = 32;

// One option row: name, type and the first instruction line. Each string in more becomes its own
// line, indented by kIndent.
struct UsageOption {
  const char* option;
  const char* type;
  const char* first;
  std::vector<const char*> more;
};

const std::vector<UsageOption>& UsageOptions() {
  // The table is built on the first call and the same vector is returned from then on.
  static const std::vector<UsageOption> options = {
      {"--model_file",
       "[string]",
       ": Model file paths, separate by comma, each represents one model file path.",
       {}},
      {"--model_name",
       "[string]",
       ": Model name.  ",
       {"When model_file has one more model and Subcommand is infer or perf,",
        "\"model_name\" must be specified!"}},
      {"--core_id", "[int]", ": core id, 0 for any core, 1 for core 0, 2 for core 1.", {}},
      {"--input_file",
       "[string]",
       ": Input file paths, separate by comma, each represents one input.",
       {"The extension of files should be one of [jpg, JPG, jpeg, JPEG, png, PNG, bin, txt]",
        "bin for binary such as image data, nv12 or yuv444 etc.",
        "txt for plain data such as image info."}},
      {"--enable_cls_post_process",
       "[bool]",
       ": flag for classfication post process, only for ptq model now.",
       {"Subcommand must be infer."}},
      {"--enable_dump",
       "[bool]",
       ": flag for dump infer input and output. The default is false. Subcommand must be infer.",
       {}},
      {"--dump_format",
       "[string]",
       ": output dump format, only support [bin, txt]. The default is bin.",
       {"Subcommand must be infer."}},
      {"--dump_precision",
       "[int]",
       ": Output dump precision for float32/float64 in txt file. Default is 9 decimal places.",
       {}},
      {"--dump_txt_axis",
       "[int]",
       ": The txt file of dump is expanded according to the specified axis; ",
       {"the default is 4, which means there is only one data per line",
        "(for 4-dimensional data); Subcommand must be perf, dump_format must be txt"}},
      {"--profile_path",
       "[string]",
       ": profile log path, set to get detail information of model execution.",
       {}},
      {"--frame_count",
       "[int]",
       ": frame count for run loop, default 200, valid when perf_time is 0.",
       {"Subcommand must be perf."}},
      {"--perf_time",
       "[int]",
       ": minute, perf time for run loop, default 0.",
       {"Subcommand must be perf."}},
      {"--thread_num",
       "[int]",
       ": thread num for run loop, thread_num range:[1,8], ",
       {"if thread_num > 8, set thread_num = 8. Subcommand must be perf."}},
  };
  return options;
}

// Rows 2 to 10 of the example table; a null cell ends the row early.
constexpr const char* kExampleRows[][3] = {
    {"--model_file", "--model_file", "--model_file"},
    {"--model_name", "--model_name", "--model_name"},
    {"", "--core_id", "--core_id"},
    {"", "--input_file", "--frame_count"},
    {"", "--enable_cls_post_process", "--perf_time"},
    {"", "--enable_dump", "--thread_num"},
    {"", "--dump_format", "--profile_path"},
    {"", "--dump_txt_axis", nullptr},
    {"", "--dump_precision", nullptr},
};

// kRule underlines each heading, and continuation lines of an option start at column 40.
const std::string kRule(111, '-');
const std::string kIndent(40, ' ');

// What a failing mode is reported as.
const char* ModeFailure(const std::string& mode) {
  // Every mode other than model_info and infer is reported as model performance. RunTool calls
  // this only with a word that IsMode accepted.
  if (mode == "model_info") return "get model information";
  return mode == "infer" ? "model inference" : "model performance";
}

bool IsMode(const std::string& word) {
  return word == "model_info" || word == "infer" || word == "perf";
}

// Logging as the tool uses it: everything to standard error, in colour,
// verbose records up to level 3 from every file.
void SetUpLogging() {
  google::InitGoogleLogging("");
  // Records of INFO and above also go to standard error, and FLAGS_logtostderr then sends them
  // there instead of to log files.
  google::SetStderrLogging(google::GLOG_INFO);
  google::SetVLOGLevel("*", 3);
  FLAGS_logtostderr = true;
  FLAGS_colorlogtostderr = true;
  FLAGS_minloglevel = google::GLOG_INFO;
}

}  // namespace

std::string UsageText() {
  std::ostringstream out;
  // std::left stays set on the stream, so every setw column below is padded on its right.
  out << std::left;
  out << "\n"
      << "Usage:\n"
      << "vrt_model_exec [Option...] [Parameter]\n"
      << "\n";
  out << std::setw(kOptionWidth) << "[Option]" << std::setw(kInstructionWidth) << "[instruction]"
      << "\n"
      << kRule << "\n";
  out << std::setw(kOptionWidth) << "-h --help"
      << "Display this information\n";
  out << std::setw(kOptionWidth) << "-v --version"
      << "Display this version\n";
  out << "\n";
  out << std::setw(kOptionWidth) << "[Option]" << std::setw(kInstructionWidth) << "[Parameter]"
      << "\n"
      << kRule << "\n";
  // Each option gives one row, followed by any further lines of instruction.
  for (const UsageOption& option : UsageOptions()) {
    out << std::setw(kOptionWidth) << option.option << std::setw(kTypeWidth) << option.type
        << option.first << "\n";
    for (const char* line : option.more) out << kIndent << line << "\n";
  }
  out << "\n"
      << "[Examples]\n"
      << kRule << "\n";
  out << std::setw(kExampleHeadWidth) << "vrt_model_exec model_info"
      << "| " << std::setw(kExampleHeadWidth) << "vrt_model_exec infer"
      << "| " << std::setw(kExampleHeadWidth) << "vrt_model_exec perf"
      << "\n";
  // Take the row {"", "--dump_txt_axis", nullptr}. Cell 0 prints three blanks and then 32 blanks.
  // Cell 1 prints "| " and then "   --dump_txt_axis" padded to 32. The loop stops at the null
  // cell, and the check after the loop adds the closing "| ".
  for (const auto& row : kExampleRows) {
    for (int cell = 0; cell < 3 && row[cell] != nullptr; ++cell) {
      if (cell > 0) out << "| ";
      out << "   " << std::setw(kExampleCellWidth) << row[cell];
    }
    if (row[2] == nullptr) out << "| ";
    out << "\n";
  }
  return out.str();
}

// The flush puts the text on standard output before the caller goes on, for example to return from
// main.
void print_usage() { std::cout << UsageText() << std::flush; }

// The limit counts every string in out, including any that were there before the call, and it is
// checked only after a piece that ended at a delimiter. "a,b,c,d" with max_pieces 3 appends "a",
// then "b" (size 2 = 3 - 1), then "c,d". Both sides are widened to long long, so -1 gives a target
// of -2, which no size matches, and 0 gives -1, which also never matches.
void split(const std::string& text, char delim, std::vector<std::string>& out, int max_pieces) {
  size_t start = 0;
  for (;;) {
    const size_t pos = text.find(delim, start);
    // With no delimiter left, the rest becomes the last piece. For an empty text this is one empty
    // piece.
    if (pos == std::string::npos) {
      out.push_back(text.substr(start));
      return;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
    if (static_cast<long long>(out.size()) == static_cast<long long>(max_pieces) - 1) {
      out.push_back(text.substr(start));
      return;
    }
  }
}

float ElapsedMilliseconds(std::chrono::steady_clock::duration elapsed) {
  // Integer division drops the part below a microsecond: 1,234,567 ns becomes 1234 µs, printed as
  // 1.234 ms.
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return static_cast<float>(static_cast<double>(ns / 1000) / 1000.0);
}

int LogFailed(const char* call, int status) {
  LOG(ERROR) << call << " failed"
             << ", error code:" << status;
  return status;
}

// Opening with trunc creates profiler.log or empties an existing one. It fails when dir is missing
// or is a regular file. The parameter is taken by value so the file name can be appended to it.
bool is_folder_exist(std::string dir) {
  dir += "/profiler.log";
  std::ofstream file(dir, std::ios::out | std::ios::trunc);
  return file.is_open();
}

void apply_unregister_op(const LayerUnregistrar& unregister) {
  // Empty pieces are handed on as well, so "a,,b" passes an empty type between "a" and "b".
  if (FLAGS_unregister_op.empty()) return;
  std::vector<std::string> types;
  split(FLAGS_unregister_op, ',', types, -1);
  for (const std::string& type : types) unregister(type);
}

int apply_register_op(const LayerRegistrar& register_layer) {
  // With no registrations, no plug-in directory is needed and no plug-in is loaded.
  if (FLAGS_register_op.empty()) return 0;
  if (FLAGS_plugin_dir.empty()) {
    LOG(ERROR) << "parameter error! please set --plugin_dir!";
    return -1;
  }
  ToolPlugIn& plugins = ToolPlugIn::GetInstance();
  plugins.LoadAllPlugins(FLAGS_plugin_dir.c_str());
  std::vector<std::string> pairs;
  split(FLAGS_register_op, ',', pairs, -1);
  for (const std::string& pair : pairs) {
    std::vector<std::string> parts;
    // The pair is split without a limit, so both "B" (one part) and "A=B=C" (three parts) are
    // refused.
    split(pair, '=', parts, -1);
    if (parts.size() != 2) {
      LOG(ERROR) << "parameter error! please check register_op!";
      return -1;
    }
    // The symbol is looked up by name in the plug-ins loaded just above. Pairs handed over before
    // a failure have already been registered.
    void* creator = plugins.GetPluginApi(parts[1].c_str());
    if (creator == nullptr) {
      LOG(ERROR) << "parameter error! not find " << parts[1] << " in plugin, please check!";
      return -1;
    }
    register_layer(parts[0], creator);
  }
  return 0;
}

int RunTool(int argc, char** argv) {
  // With no argument the usage is shown. -1 reaches the shell as exit status 255.
  if (argc < 2) {
    print_usage();
    return -1;
  }
  // Only argv[1] is looked at before gflags, so "-h" after a mode word is handled by gflags and
  // not by this check.
  const std::string mode = argv[1];
  if (mode == "--help" || mode == "-h") {
    print_usage();
    return 0;
  }
  if (mode == "--version" || mode == "-v") {
    std::cout << kToolVersion << std::endl;
    return 0;
  }
  if (!IsMode(mode)) {
    std::cout << "\033[40;31m parameter error! please specify execution type: \"model_info\", "
                 "\"infer\" or \"perf\"! \033[0m"
              << std::endl;
    print_usage();
    return -1;
  }

  gflags::SetUsageMessage(argv[0]);
  // gflags takes the flags out of argv and leaves the mode word and other arguments in place.
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  // The whole command line, as gflags kept it, is echoed to standard output before any check.
  std::cout << gflags::GetArgv() << std::endl;
  SetUpLogging();

  if (FLAGS_model_file.empty()) {
    LOG(ERROR) << "parameter error! please set --model_file!";
    print_usage();
    return -1;
  }
  // A non-empty path must be a directory where profiler.log can be created; that file is emptied
  // as a side effect.
  if (!FLAGS_profile_path.empty()) {
    if (!is_folder_exist(FLAGS_profile_path)) {
      LOG(ERROR) << "parameter error! profile_path: " << FLAGS_profile_path << " does not exsit!";
      return -1;
    }
    VLOG(3) << "profile_path: " << FLAGS_profile_path << " exsit!";
  }
  // The runtime's configuration reads this while the first model loads.
  setenv("QX_DNN_PROFILER_LOG_PATH", FLAGS_profile_path.c_str(), 1);
  // The variable is set before this check, even to an empty value when no path was given, so a
  // refused infer run still replaces any inherited value.
  if (mode == "infer" && FLAGS_input_file.empty()) {
    LOG(ERROR) << "parameter error! please set --input_file!";
    print_usage();
    return -1;
  }

  // The loader exists before the first load starts the runtime's threads, so
  // its libraries are closed only after those threads are gone at exit.
  ToolPlugIn::GetInstance();
  // Unregistrations are applied first, then registrations, and both happen before any model is
  // loaded.
  apply_unregister_op([](const std::string& type) { qxDNNUnregisterLayerCreator(type.c_str()); });
  const int registered = apply_register_op([](const std::string& type, void* creator) {
    // The plug-in symbol's address is cast to the runtime's creator type, so the symbol must have
    // that signature.
    qxDNNRegisterLayerCreator(type.c_str(), reinterpret_cast<vanto::dnn::Layer* (*)()>(creator));
  });
  if (registered != 0) return registered;

  std::vector<std::string> files;
  split(FLAGS_model_file, ',', files, -1);
  // paths point into the strings of files, which both live until the end of the function and so
  // outlive the load call.
  std::vector<const char*> paths;
  for (const std::string& file : files) paths.push_back(file.c_str());
  qxDNNPackedModelHandle packed = nullptr;
  // Only the load is timed, not the checks or the mode.
  const auto start = std::chrono::steady_clock::now();
  int status =
      qxDNNInitializeFromFiles(&packed, paths.data(), static_cast<int32_t>(paths.size()));
  const auto end = std::chrono::steady_clock::now();
  if (status != QX_DNN_STATUS_OK) return LogFailed("qxDNNInitializeFromFiles", status);
  std::cout << "Load model to DDR cost " << ElapsedMilliseconds(end - start) << "ms." << std::endl;

  // IsMode has already limited mode to these three words.
  if (mode == "model_info") {
    status = get_model_info(packed);
  } else if (mode == "infer") {
    status = model_inference(packed);
  } else if (mode == "perf") {
    status = model_performance(packed);
  }
  // For example, a failing infer run logs "model inference failed, error code:" followed by its
  // status.
  if (status != 0) return LogFailed(ModeFailure(mode), status);
  // The handle is released only after the mode succeeded.
  status = qxDNNRelease(packed);
  if (status != QX_DNN_STATUS_OK) return LogFailed("release model handle", status);
  return 0;
}

}  // namespace vrt_tool
