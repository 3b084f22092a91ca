/*
 * Measures throughput and latency of one model. model_performance chooses the model and checks the
 * thread count. run_model_with_multi_thread prepares one set of inputs that all threads share.
 * PerfRun::Measure gives each thread outputs of its own and loops inferences until the started
 * count reaches the frame count, or, when a time limit in minutes is set, until a timer thread
 * flags it. Latencies go into PerfStats under a mutex and appear as progress lines and a final
 * report, optionally also as JSON in a profile file. The first failing status becomes the result,
 * and all tensors are released after every thread has joined.
 */
#include "perf.h"

#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "entry.h"
#include "flags.h"
#include "infer.h"
#include "input_reader.h"
#include "model_info.h"

namespace vrt_tool {
namespace {

using Clock = std::chrono::steady_clock;

// A progress line is printed every this many completed inferences.
constexpr int64_t kProgressInterval = 200;

// A time limit beyond a century is as good as none; bounding it keeps the
// deadline representable on the clock.
constexpr int64_t kLongestPerfSeconds = int64_t{100} * 365 * 24 * 3600;

// Whole microseconds from one clock reading to a later one.
int64_t MicrosBetween(Clock::time_point from, Clock::time_point to) {
  // Converted through nanoseconds and then divided by 1000, so fractions of a microsecond are
  // dropped.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count() / 1000;
}

// One measurement: the inference threads, the timer and the statistics
// they share.
class PerfRun {
 public:
  // The time limit is read from the flag once, so Finished and TimerPerf see the same value; the
  // core id goes into the control record passed to every inference.
  PerfRun(qxDNNModelHandle model, int frame_count)
      : model_(model), frame_count_(frame_count), perf_time_(FLAGS_perf_time) {
    ctrl_.opuCoreId = FLAGS_core_id;
  }

  // Runs thread_count inference threads over the shared inputs, each with
  // outputs of its own; returns what the report needs.
  PerfSummary Measure(int thread_count, const qxDNNTensor* inputs,
                      std::vector<std::vector<qxDNNTensor>>& outputs, int32_t output_count) {
    // Set before any thread starts, so progress FPS and the total run time share one origin.
    global_start_ = Clock::now();
    // A negative time limit has passed before the first inference.
    if (perf_time_ < 0) is_perf_time_finished_.store(true);
    std::vector<std::thread> threads;
    for (int i = 0; i < thread_count; ++i) {
      // Each thread's output tensors are kept in outputs, so the caller can release them after the
      // run.
      outputs.emplace_back(static_cast<size_t>(output_count), qxDNNTensor{});
      qxDNNTensor* thread_outputs = outputs.back().data();
      // A failed preparation is logged by it and refused by the inference.
      prepare_output_tensor(thread_outputs, model_, output_count);
      // Every thread gets the same input pointer.
      threads.emplace_back([this, inputs, thread_outputs] { InferOnce(inputs, thread_outputs); });
    }
    std::thread timer;
    // The timer runs only for a positive limit. Zero means frame-count mode, and a negative limit
    // has already ended the run.
    if (perf_time_ > 0) timer = std::thread([this] { TimerPerf(); });
    for (std::thread& thread : threads) thread.join();
    // The timer may still be waiting for its deadline; setting the flag under its mutex and
    // notifying wakes it, so Measure does not sit out the rest of the limit.
    if (timer.joinable()) {
      // Threads that all ended on failures leave nothing to wait for.
      {
        std::lock_guard<std::mutex> lock(timer_mutex_);
        timer_cancelled_ = true;
      }
      timer_cv_.notify_one();
      timer.join();
    }
    const Clock::time_point end = Clock::now();
    PerfSummary summary;
    summary.thread_count = thread_count;
    summary.run_time_us = MicrosBetween(global_start_, end);
    // The threads have joined; the lock only guards the copy of the statistics.
    std::lock_guard<std::mutex> lock(m_);
    summary.stats = stats_;
    // The report is printed here as well as returned for the profile.
    PrintPerfReport(std::cout, summary);
    return summary;
  }

  // The status of the first failing call of the inference threads, or 0.
  int first_failure() {
    std::lock_guard<std::mutex> lock(m_);
    return first_failure_;
  }

 private:
  bool Finished() const {
    // Any non-zero limit ignores the frame count. Frame mode compares inferences started, not
    // finished, so failed ones also use up frames.
    return perf_time_ != 0 ? is_perf_time_finished_.load() : count_.load() >= frame_count_;
  }

  void NoteFailure(const char* call, int status) {
    LogFailed(call, status);
    std::lock_guard<std::mutex> lock(m_);
    // Only the first non-zero status is kept; later ones are only logged.
    if (first_failure_ == 0) first_failure_ = status;
  }

  // Ends the thread after a failure of a submitted task's calls: the task
  // goes back to the runtime.
  void AbandonTask(qxDNNTaskHandle task, const char* call, int status) {
    // The failure is noted before the task is released; the release's own status is not checked.
    NoteFailure(call, status);
    qxDNNReleaseTask(task);
  }

  void InferOnce(const qxDNNTensor* inputs, qxDNNTensor* outputs) {
    // qxDNNInfer takes the address of an array pointer, hence this local copy.
    qxDNNTensor* output_array = outputs;
    while (!Finished()) {
      // Counted before the call, so a failing inference still counts as started.
      count_.fetch_add(1);
      const Clock::time_point start = Clock::now();
      qxDNNTaskHandle task = nullptr;
      int status = qxDNNInfer(&task, &output_array, inputs, model_, &ctrl_);
      if (status != QX_DNN_STATUS_OK) return NoteFailure("qxDNNInfer", status);
      int32_t stages = 0;
      // qxDNNInfer covers the first stage, and each further stage needs one qxDNNContinueTask; 3
      // stages mean 2 continues.
      status = qxDNNGetInputStageCount(&stages, model_);
      if (status != QX_DNN_STATUS_OK) return AbandonTask(task, "qxDNNGetInputStageCount", status);
      for (int32_t stage = 1; stage < stages; ++stage) {
        status = qxDNNContinueTask(task);
        if (status != QX_DNN_STATUS_OK) return AbandonTask(task, "qxDNNContinueTask", status);
      }
      // The end time is read right after the wait, so latency covers submission, continuations and
      // waiting, but not the release.
      const int wait_status = qxDNNWaitTaskDone(task, 0);
      const Clock::time_point end = Clock::now();
      // A failed wait is recorded, but the task is still released and the loop goes on.
      if (wait_status != QX_DNN_STATUS_OK) NoteFailure("qxDNNWaitTaskDone", wait_status);
      status = qxDNNReleaseTask(task);
      if (status != QX_DNN_STATUS_OK) return NoteFailure("qxDNNReleaseTask", status);
      // A failed inference is not a frame.
      if (wait_status == QX_DNN_STATUS_OK) CountFrame(start, end);
    }
  }

  // A progress line follows every 200th finished frame. For frame counts below 200 it follows only
  // the last frame: a frame count of 50 prints once, at 50.
  void CountFrame(Clock::time_point start, Clock::time_point end) {
    const float latency_ms = ElapsedMilliseconds(end - start);
    std::lock_guard<std::mutex> lock(m_);
    stats_.Add(latency_ms);
    const int64_t done = stats_.finished_frame;
    if (done % kProgressInterval == 0 || (frame_count_ < kProgressInterval && done == frame_count_)) {
      PrintProgressLine(std::cout, stats_, MicrosBetween(global_start_, end));
    }
  }

  void TimerPerf() {
    // Minutes are widened to 64 bits before the multiplication, and the result is capped so that
    // now() plus the limit stays representable.
    const int64_t seconds = std::min(int64_t{perf_time_} * 60, kLongestPerfSeconds);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    {
      std::unique_lock<std::mutex> lock(timer_mutex_);
      // The predicate covers spurious wakeups and a cancellation made before the wait began.
      timer_cv_.wait_until(lock, deadline, [this] { return timer_cancelled_; });
    }
    // Set on both the deadline and a cancellation.
    is_perf_time_finished_.store(true);
  }

  const qxDNNModelHandle model_;
  const int frame_count_;
  const int perf_time_;
  qxDNNInferCtrlParam ctrl_{};

  // Compared against frame_count_ in frame mode.
  std::atomic<int32_t> count_{0};  // inferences started
  std::atomic<bool> is_perf_time_finished_{false};
  Clock::time_point global_start_;  // set before any thread starts

  // Also guards first_failure_.
  std::mutex m_;  // the statistics and the progress lines
  PerfStats stats_;
  int first_failure_ = 0;

  std::mutex timer_mutex_;
  std::condition_variable timer_cv_;
  // Read and written only under timer_mutex_.
  bool timer_cancelled_ = false;
};

// Writes the profile into <profile_path>/profiler.log; 0 or -1.
int WriteProfile(const PerfSummary& summary) {
  const std::string path = FLAGS_profile_path + "/profiler.log";
  // Truncates any earlier profile; if the directory cannot be opened, the check after close
  // catches it.
  std::ofstream file(path, std::ios::out | std::ios::trunc);
  file << PerfProfileText(summary);
  file.close();
  // Checked after close, so a failure to open, write or close is reported.
  if (!file) {
    LOG(ERROR) << "write profile " << path << " failed";
    return -1;
  }
  return 0;
}

// Looks the model up as the infer mode does; 0, -1 or the failing call's
// status, *model set on success.
int ChooseModel(qxDNNPackedModelHandle packed, qxDNNModelHandle* model) {
  const char** names = nullptr;
  int32_t count = 0;
  int status = qxDNNGetModelNameList(&names, &count, packed);
  if (status != QX_DNN_STATUS_OK) return LogFailed("qxDNNGetModelNameList", status);
  // Without --model_name the file must hold exactly one model (zero also fails); its name is then
  // stored in the flag, so the profile reports it.
  if (FLAGS_model_name.empty()) {
    if (count != 1) {
      LOG(ERROR) << "parameter error! this model file has one more model, "
                 << "please set --model_name to ensure that the model runs correctly!";
      return -1;
    }
    FLAGS_model_name = names[0];
  } else if (std::find(names, names + count, FLAGS_model_name) == names + count) {
    return ReportModelNotFound(names, count);
  }
  status = qxDNNGetModelHandle(model, packed, FLAGS_model_name.c_str());
  if (status != QX_DNN_STATUS_OK) return LogFailed("qxDNNGetModelHandle", status);
  VLOG(3) << "get model handle success";
  return 0;
}

}  // namespace

// max_latency starts at the smallest positive normal float, not the lowest, and min_latency starts
// at the largest; progress lines show these values until a frame sets them.
PerfStats::PerfStats()
    : max_latency(std::numeric_limits<float>::min()),
      min_latency(std::numeric_limits<float>::max()) {}

void PerfStats::Add(float latency_ms) {
  if (latency_ms > max_latency) max_latency = latency_ms;
  // A zero latency never becomes the minimum, but it still counts toward the total and the frame
  // count.
  if (latency_ms != 0.0f && latency_ms < min_latency) min_latency = latency_ms;
  ++finished_frame;
  total_latency += latency_ms;
}

float PerfStats::AverageLatency() const {
  // Zero frames give 0 rather than a division by zero.
  return finished_frame == 0 ? 0.0f : total_latency / static_cast<float>(finished_frame);
}

double FramesPerSecond(int64_t frames, int64_t elapsed_us) {
  // Either zero gives 0. For example, 400 frames in 2,000,000 µs give 400 × 1,000,000 / 2,000,000
  // = 200 FPS.
  if (frames == 0 || elapsed_us == 0) return 0.0;
  return static_cast<double>(frames) * 1000000.0 / static_cast<double>(elapsed_us);
}

void PrintProgressLine(std::ostream& out, const PerfStats& stats, int64_t elapsed_us) {
  // std::fixed and the precision stay set on the stream, so the final report written later to
  // std::cout is also printed with six fixed decimals.
  out << "Frame count: " << stats.finished_frame << std::fixed << std::setprecision(6)
      << ",  Thread Average: " << stats.AverageLatency() << " ms"
      << ",  thread max latency: " << stats.max_latency << " ms"
      << ",  thread min latency: " << stats.min_latency << " ms"
      << ",  FPS: " << static_cast<float>(FramesPerSecond(stats.finished_frame, elapsed_us))
      << std::endl;
}

void PrintPerfReport(std::ostream& out, const PerfSummary& summary) {
  const PerfStats& stats = summary.stats;
  out << "\n"
      << "Running condition:\n"
      << "  Thread number is: " << summary.thread_count << "\n"
      << "  Frame count   is: " << stats.finished_frame << "\n"
      << "  Program run time: " << static_cast<double>(summary.run_time_us) / 1000 << " ms\n"
      << "Perf result:\n"
      << "  Frame totally latency is: " << stats.total_latency << " ms\n"
      << "  Average    latency    is: " << stats.AverageLatency() << " ms\n"
      << "  Frame      rate       is: "
      << FramesPerSecond(stats.finished_frame, summary.run_time_us) << " FPS\n"
      << std::flush;
}

std::string PerfProfileText(const PerfSummary& summary) {
  const PerfStats& stats = summary.stats;
  // FPS and average latency are computed exactly as in the printed report.
  nlohmann::json result = nlohmann::json::object();
  result["FPS"] = FramesPerSecond(stats.finished_frame, summary.run_time_us);
  result["average_latency"] = static_cast<double>(stats.AverageLatency());
  nlohmann::json condition = nlohmann::json::object();
  condition["core_id"] = FLAGS_core_id;
  condition["frame_count"] = stats.finished_frame;
  condition["model_name"] = FLAGS_model_name;
  condition["run_time"] = static_cast<double>(summary.run_time_us) / 1000;
  condition["thread_num"] = summary.thread_count;
  nlohmann::json profile = nlohmann::json::object();
  profile["perf_result"] = std::move(result);
  profile["running_condition"] = std::move(condition);
  // A model name need not be UTF-8; such bytes must not abort the dump.
  return profile.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n***\n";
}

int run_model_with_multi_thread(qxDNNModelHandle model, int thread_count, int frame_count) {
  int32_t input_count = 0;
  int status = qxDNNGetInputCount(&input_count, model);
  if (status != QX_DNN_STATUS_OK) return LogFailed("qxDNNGetInputCount", status);
  VLOG(3) << "get model input count success";
  // A negative input count gives an empty vector.
  std::vector<qxDNNTensor> inputs(static_cast<size_t>(std::max(input_count, 0)), qxDNNTensor{});
  status = prepare_input_tensor(inputs.data(), model, input_count);
  if (status != 0) return LogFailed("prepare input tensor", status);
  VLOG(3) << "prepare input tensor success!";
  int32_t output_count = 0;
  status = qxDNNGetOutputCount(&output_count, model);
  if (status != QX_DNN_STATUS_OK) return LogFailed("qxDNNGetOutputCount", status);
  VLOG(3) << "get model output count success";
  // A negative output count is treated as none.
  output_count = std::max(output_count, 0);

  PerfRun run(model, frame_count);
  std::vector<std::vector<qxDNNTensor>> outputs;
  // One inner vector per thread.
  outputs.reserve(static_cast<size_t>(std::max(thread_count, 0)));
  const PerfSummary summary = run.Measure(thread_count, inputs.data(), outputs, output_count);
  // The profile is written even after a failure; a write failure becomes the result only when no
  // inference call failed.
  status = run.first_failure();
  if (!FLAGS_profile_path.empty()) {
    const int written = WriteProfile(summary);
    if (status == 0) status = written;
  }

  // Safe to release here because Measure has joined every thread that used these tensors.
  for (qxDNNTensor& input : inputs) release_tensor(&input);
  for (std::vector<qxDNNTensor>& thread_outputs : outputs) {
    for (qxDNNTensor& output : thread_outputs) release_tensor(&output);
  }
  return status;
}

int model_performance(qxDNNPackedModelHandle packed) {
  qxDNNModelHandle model = nullptr;
  const int status = ChooseModel(packed, &model);
  if (status != 0) return status;
  // Zero threads are allowed: no inference runs, and the report shows zero frames.
  if (FLAGS_thread_num < 0) {
    LOG(ERROR) << "parameter error! thread_num must not be negative, given: " << FLAGS_thread_num;
    return -1;
  }
  // Larger counts are cut down to kMaxPerfThreads rather than refused.
  if (FLAGS_thread_num > kMaxPerfThreads) {
    VLOG(1) << "[WARNNING]: THE MAXIMUM NUMBER OF THREAD IS 8\n";
    FLAGS_thread_num = kMaxPerfThreads;
  }
  return run_model_with_multi_thread(model, FLAGS_thread_num, FLAGS_frame_count);
}

}  // namespace vrt_tool
