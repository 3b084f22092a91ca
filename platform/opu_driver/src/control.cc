/*
 * Holds the process-wide state that tests steer, in one Control that is never destroyed: settings
 * read once from the environment, failure injection, counters and logs of flushes and submissions.
 * The settings that hot paths read (chip, strict mode, time scale, queue capacity, allocation
 * limit) are atomics. Version, clock, injections and the record logs sit behind mu_. Reset applies
 * the environment's settings again and clears injections, records and counters.
 */
#include "control.h"

namespace opu_standin {

namespace {
// Get publishes the object here, so Existing can answer without creating it and reading the
// environment.
std::atomic<Control*> g_control{nullptr};
}  // namespace

Control& Control::Get() {
  // Never destroyed: driver calls made while other libraries shut down still
  // find it.
  static Control* control = g_control = new Control();
  return *control;
}

Control* Control::Existing() { return g_control.load(); }

// environment_ is read once here and kept, so Reset can apply it again later.
Control::Control() : environment_(SettingsFromEnvironment()) { ApplySettings(environment_); }

void Control::ApplySettings(const Settings& s) {
  chip_ = s.chip;
  strict_ = s.strict;
  time_scale_ = s.time_scale;
  // Queue capacity and the allocation limit are not part of Settings, so each apply returns them
  // to their defaults.
  queue_capacity_ = kDefaultQueueCapacity;
  alloc_limit_ = 0;
  // The three version parts and the clock are written together under mu_, so settings() sees a
  // version whole or not at all.
  std::lock_guard<std::mutex> lock(mu_);
  for (int i = 0; i < 3; ++i) version_[i] = s.version[i];
  clock_hz_ = s.clock_hz;
}

Settings Control::settings() const {
  Settings s;
  s.chip = chip();
  s.strict = strict();
  s.time_scale = time_scale();
  std::lock_guard<std::mutex> lock(mu_);
  for (int i = 0; i < 3; ++i) s.version[i] = version_[i];
  s.clock_hz = clock_hz_;
  return s;
}

void Control::set_version(uint32_t major, uint32_t minor, uint32_t patch) {
  std::lock_guard<std::mutex> lock(mu_);
  version_[0] = major;
  version_[1] = minor;
  version_[2] = patch;
}

void Control::set_clock(uint64_t hz) {
  std::lock_guard<std::mutex> lock(mu_);
  clock_hz_ = hz;
}

// Every call is counted, even while the injection is off. After SetFailure(op, 3, 2), seen
// restarts at 0, so the third and fourth calls fail and all others pass.
bool Control::ShouldFail(opu_standin_fail_op op) {
  std::lock_guard<std::mutex> lock(mu_);
  Injection& in = injections_[op];
  ++in.seen;
  return in.first != 0 && in.seen >= in.first && in.seen <= in.last;
}

void Control::SetFailure(opu_standin_fail_op op, uint32_t nth, uint32_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  Injection& in = injections_[op];
  in.seen = 0;
  in.first = nth;
  // nth 0 or count 0 both switch the injection off, since first 0 never matches.
  if (nth == 0 || count == 0) {
    in.first = 0;
    in.last = 0;
  } else if (count == OPU_STANDIN_FAIL_FOREVER) {
    in.last = UINT64_MAX;
  } else {
    // The sum is widened first: nth UINT32_MAX with count 2 gives last UINT32_MAX + 1 instead of
    // wrapping to a small number.
    in.last = static_cast<uint64_t>(nth) + count - 1;
  }
}

void Control::RecordFlush(const opu_standin_flush_record& record) {
  std::lock_guard<std::mutex> lock(mu_);
  flushes_.Add(record);
}

void Control::RecordSubmit(const opu_standin_submit_record& record) {
  std::lock_guard<std::mutex> lock(mu_);
  submits_.Add(record);
}

size_t Control::CopyFlushes(opu_standin_flush_record* out, size_t max) {
  std::lock_guard<std::mutex> lock(mu_);
  return flushes_.CopyOut(out, max);
}

size_t Control::CopySubmits(opu_standin_submit_record* out, size_t max) {
  std::lock_guard<std::mutex> lock(mu_);
  return submits_.CopyOut(out, max);
}

void Control::ClearRecords() {
  std::lock_guard<std::mutex> lock(mu_);
  flushes_.Clear();
  submits_.Clear();
}

void Control::Reset() {
  ApplySettings(environment_);
  ClearRecords();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (Injection& in : injections_) in = Injection();
  }
  for (auto* c : {&counters_.allocs, &counters_.failed_allocs, &counters_.bad_frees,
                  &counters_.bad_unregisters, &counters_.memcpys, &counters_.failed_memcpys,
                  &counters_.flushes, &counters_.submissions, &counters_.failed_submissions,
                  &counters_.completed_funccalls}) {
    c->store(0);
  }
}

}  // namespace opu_standin
