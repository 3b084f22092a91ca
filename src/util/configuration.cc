/*
 * Builds the process-wide runtime configuration once, in the constructor of a function-local
 * singleton, from environment variables: log level, conv-name mapping file, dump path, plugins,
 * profiler path, and task and thread limits. It then reads the device core type, picks the image
 * channel alignment for it, and passes the chip type and memory-cache policy to the runtime's
 * global config; an unrecognised core type logs an error and returns before that last call.
 */
#include "util/configuration.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cnn_intf.h"
#include "plugin/plugin_mgr.h"
#include "qxrt/qxrt_core.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {

// Indexed by the numeric log level 0 to 6; the default 3 maps to LS_WARNING.
const int log_map[7] = {rtc::LS_NONE,    rtc::LS_TRACE, rtc::LS_INFO,   rtc::LS_WARNING,
                        rtc::LS_ERROR,   rtc::LS_FATAL, rtc::LS_VERBOSE};

namespace {

constexpr int kDefaultLogLevel = 3;
constexpr int kDefaultMaxTaskNum = 8;
constexpr int kDefaultMaxThreadNum = 4;
constexpr uint32_t kDefaultFreeMemCacheAfterUnusedTimes = 64;

// A decimal variable: leading space and a sign allowed, parsing stops at the
// first non-digit, no digits give 0. Unset, or a value beyond 32 bits, gives
// `fallback`.
int32_t DecimalEnv(const char* name, int32_t fallback) {
  const char* text = getenv(name);
  if (text == nullptr) return fallback;
  errno = 0;
  // strtoll skips leading whitespace and stops at the first non-digit, so "12abc" gives 12 and
  // "abc" gives 0; ERANGE or a value outside int32 yields the fallback.
  const long long value = strtoll(text, nullptr, 10);
  if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return fallback;
  return static_cast<int32_t>(value);
}

}  // namespace

Configuration* Configuration::GetInstance() {
  static Configuration instance;
  return &instance;
}

Configuration::Configuration() {
  int level;
  // The underscored variable, when set, accepts any level 0 to 6; the other accepts only 0, 3, 4
  // or 5, so QX_DNN_LOG_LEVEL=2 falls back to 3.
  if (getenv("_QX_DNN_LOG_LEVEL_") != nullptr) {
    level = DecimalEnv("_QX_DNN_LOG_LEVEL_", kDefaultLogLevel);
    if (level < 0 || level > 6) level = kDefaultLogLevel;
  } else {
    level = ValidateLogLevel(DecimalEnv("QX_DNN_LOG_LEVEL", kDefaultLogLevel));
  }
  SetGlobalLogLevel(level);

  SetConvMappingFile(getenv("QX_DNN_CONV_MAP_PATH"));
  SetIntermediateOutputDumpPath(getenv("QX_DNN_DUMP_PATH"));
  if (const char* plugin_path = getenv("QX_DNN_PLUGIN_PATH")) {
    PlugInMgr::GetInstance()->LoadAllPlugins(plugin_path);
  }
  if (const char* profiler_path = getenv("QX_DNN_PROFILER_LOG_PATH")) {
    profiler_log_path_ = profiler_path;
  }

  max_task_num_ = DecimalEnv("QX_MAX_TASK_NUM", kDefaultMaxTaskNum);
  // A non-numeric value parses as 0 and a negative one is below 1, so both take the default of 8
  // tasks (4 threads below).
  if (max_task_num_ <= 0) max_task_num_ = kDefaultMaxTaskNum;
  max_thread_num_ = DecimalEnv("QX_MAX_THREAD_NUM", kDefaultMaxThreadNum);
  if (max_thread_num_ <= 0) max_thread_num_ = kDefaultMaxThreadNum;
  intermediate_dump_level_ = DecimalEnv("_QX_DNN_DUMP_INTERMEDIATE_", 0);

  // Only the low 24 bits of the core type are compared; a raw code 4 is stored as QXRT_MARCH_Q5.
  chip_type_ = qx_opu_core_type(0) & 0x00FFFFFFu;
  switch (chip_type_) {
    case 4:
    case QXRT_MARCH_Q5:
      chip_type_ = QXRT_MARCH_Q5;
      image_channel_alignment_ = 4;
      break;
    case QXRT_MARCH_Q5A:
    case QXRT_MARCH_R31:
      image_channel_alignment_ = 4;
      break;
    case QXRT_MARCH_Q6:
      image_channel_alignment_ = 8;
      break;
    default:
      VANTO_LOG(LS_ERROR) << "Unsupport platform!";
      // For an unsupported chip qxrtSetGlobalConfig is never called.
      return;
  }

  const int32_t reuse = DecimalEnv("QX_FREE_MEM_CACHE_AFTER_UNUSED_TIMES",
                                   static_cast<int32_t>(kDefaultFreeMemCacheAfterUnusedTimes));
  qxrt_global_config_t config = {};
  config.march = chip_type_;
  config.use_memory_pool = 1;
  config.free_mem_cache_after_unused_times =
      reuse < 0 ? kDefaultFreeMemCacheAfterUnusedTimes : static_cast<uint32_t>(reuse);
  VANTO_LOG(LS_TRACE) << "[DNN] [Runtime] set FREE_MEM_CACHE_AFTER_UNUSED_TIMES : "
                      << config.free_mem_cache_after_unused_times;
  qxrtSetGlobalConfig(&config);
}

Configuration::~Configuration() = default;

int Configuration::ValidateLogLevel(int level) {
  return level == 0 || level == 3 || level == 4 || level == 5 ? level : kDefaultLogLevel;
}

void Configuration::SetGlobalLogLevel(int level) {
  if (level < 0 || level > 6) level = kDefaultLogLevel;
  qxrtSetLogLevel();
  rtc::LogMessage::LogTimestamps(true);
  rtc::LogMessage::LogThreads(true);
  rtc::LogMessage::LogToDebug(static_cast<rtc::LoggingSeverity>(log_map[level]));
}

void Configuration::SetConvMappingFile(const char* path) {
  if (path == nullptr) return;
  conv_map_path_ = path;
  std::ifstream file(conv_map_path_);
  if (!file.is_open()) {
    VANTO_LOG(LS_ERROR) << "conv mapping file " << conv_map_path_ << " open fail.";
    return;
  }
  try {
    nlohmann::json document;
    // The file must hold one JSON object mapping conv names to output names; the map is keyed by
    // output, with '/' in the conv name turned into '_', so {"a/b": "out"} stores out → a_b. A
    // non-string value throws and is logged, and entries read before it stay.
    file >> document;
    for (const auto& member : document.items()) {
      std::string output = member.value().get<std::string>();
      std::string conv = member.key();
      std::replace(conv.begin(), conv.end(), '/', '_');
      conv_map_[output] = conv;
    }
  } catch (const std::exception&) {
    VANTO_LOG(LS_ERROR) << "conv mapping file " << conv_map_path_ << " analyze fail.";
  }
}

void Configuration::SetIntermediateOutputDumpPath(const char* path) {
  if (path == nullptr) {
    intermediate_output_dump_path_ = "./";
    return;
  }
  intermediate_output_dump_path_ = path;
  // Ensures a trailing '/'; an empty value becomes "/" and an unset one "./".
  if (intermediate_output_dump_path_.empty() || intermediate_output_dump_path_.back() != '/') {
    intermediate_output_dump_path_ += '/';
  }
}

std::string Configuration::GetAccordingConvNameByOutput(const std::string& output_name) const {
  auto it = conv_map_.find(output_name);
  return it == conv_map_.end() ? std::string() : it->second;
}

int Configuration::ValidateConvMapping(const std::function<bool(std::string)>& valid) const {
  // An empty mapping counts as invalid; otherwise every output name must pass the predicate.
  if (conv_map_.empty()) return -1;
  for (const auto& entry : conv_map_) {
    if (!valid(entry.first)) return -1;
  }
  return 0;
}

}  // namespace dnn
}  // namespace vanto
