// The perf mode: up to eight threads run back-to-back inferences of one
// model until --frame_count inferences have started or --perf_time minutes
// have passed; progress lines, a report and (with --profile_path) a JSON
// profile tell the latencies and the frame rate.
#ifndef VRT_MODEL_EXEC_PERF_H_
#define VRT_MODEL_EXEC_PERF_H_

#include <cstdint>
#include <iosfwd>
#include <string>

#include "qx_dnn.h"

namespace vrt_tool {

// More inference threads than this are lowered to it, with a warning.
inline constexpr int kMaxPerfThreads = 8;

// Latencies of the completed inferences of a run, in milliseconds.
struct PerfStats {
  int64_t finished_frame = 0;
  float total_latency = 0.0f;
  float max_latency;  // starts at the smallest positive normal float
  float min_latency;  // starts at the largest finite float; never 0

  PerfStats();
  // Counts one completed inference.
  void Add(float latency_ms);
  // total / frames in single precision; 0 without a frame.
  float AverageLatency() const;
};

// frames per second over elapsed_us microseconds; 0 without a frame or
// without elapsed time.
double FramesPerSecond(int64_t frames, int64_t elapsed_us);

// What the report and the profile say about a finished run.
struct PerfSummary {
  int thread_count = 0;
  PerfStats stats;
  int64_t run_time_us = 0;  // from the start of the measured run to its end
};

// "Frame count: N,  Thread Average: ..." and a newline. Leaves out in fixed
// notation with 6 decimals, which the rest of the run keeps.
void PrintProgressLine(std::ostream& out, const PerfStats& stats, int64_t elapsed_us);

// The report, in out's current floating-point format.
void PrintPerfReport(std::ostream& out, const PerfSummary& summary);

// The profile: the pretty-printed JSON object, a newline and "***" and a
// newline; core_id and model_name come from their flags.
std::string PerfProfileText(const PerfSummary& summary);

// The perf mode over a loaded packed model; 0, -1 for a parameter error, or
// the first failing runtime call's status (after the report when the
// measured run had begun).
int model_performance(qxDNNPackedModelHandle packed);

// Prepares the inputs (from --input_file, or allocated unfilled without it)
// and one set of outputs per thread, runs the measurement on thread_count
// threads and prints the report; with --profile_path writes the profile.
// 0, or the first failing call's status.
int run_model_with_multi_thread(qxDNNModelHandle model, int thread_count, int frame_count);

}  // namespace vrt_tool

#endif  // VRT_MODEL_EXEC_PERF_H_
