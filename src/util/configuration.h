// The model runtime's process-wide settings, read once from the environment
// and the driver's chip code on first use. Building it also sets the log
// thresholds, configures the accelerator runtime and loads the operator
// plug-ins. Read-only (and read without locks) afterwards.
#ifndef SRC_UTIL_CONFIGURATION_H_
#define SRC_UTIL_CONFIGURATION_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <unordered_map>

namespace vanto {
namespace dnn {

// Log level (0..6) to log threshold (rtc::LoggingSeverity).
extern const int log_map[7];

class Configuration {
 public:
  static Configuration* GetInstance();

  int GetMaxTaskNum() const { return max_task_num_; }
  int GetMaxThreadNum() const { return max_thread_num_; }
  // Three ASCII letters, first in the lowest byte ("Q5 ", "Q5A", "Q6 ",
  // "R31"), or the driver's code with the top byte cleared on another chip.
  uint32_t GetChipType() const { return chip_type_; }
  // Channels three-channel image data is padded to: 4, 8 on Q6, 0 on an
  // unsupported chip.
  int GetImageChannelAlignment() const { return image_channel_alignment_; }
  int GetIntermediateDumpLevel() const { return intermediate_dump_level_; }
  // Always ends in "/".
  const std::string& GetIntermediateOutputDumpPath() const {
    return intermediate_output_dump_path_;
  }
  // Empty: profiling is off.
  const std::string& GetProfilerLogPath() const { return profiler_log_path_; }
  bool HasConvMapping() const { return !conv_map_.empty(); }

  // The convolution name recorded for an output tensor, or "".
  std::string GetAccordingConvNameByOutput(const std::string& output_name) const;
  // -1 when there is no mapping or some output name fails `valid`, else 0.
  int ValidateConvMapping(const std::function<bool(std::string)>& valid) const;

  // Construction steps.
  void SetGlobalLogLevel(int level);
  int ValidateLogLevel(int level);
  void SetConvMappingFile(const char* path);
  void SetIntermediateOutputDumpPath(const char* path);

  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

 private:
  Configuration();
  ~Configuration();

  int32_t intermediate_dump_level_ = 0;
  std::string conv_map_path_;
  std::string intermediate_output_dump_path_ = "./";
  std::string profiler_log_path_;
  std::unordered_map<std::string, std::string> conv_map_;  // output name -> conv name
  uint32_t chip_type_ = 0;
  int32_t image_channel_alignment_ = 0;
  int32_t max_thread_num_ = 4;
  int32_t max_task_num_ = 8;
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_UTIL_CONFIGURATION_H_
