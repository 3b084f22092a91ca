// The test-control interface of opu_standin.h and the answers behind the
// extension library.
#include <cstdio>
#include <string>

#include "api.h"
#include "control.h"
#include "cores.h"
#include "memory.h"

using opu_standin::Control;
using opu_standin::Cores;
using opu_standin::Memory;

extern "C" {

// Each setter goes straight to the Control singleton, creating it (and reading the environment) on
// first use.
void opu_standin_set_chip(uint32_t chip_code) { Control::Get().set_chip(chip_code); }
void opu_standin_set_strict(int strict) { Control::Get().set_strict(strict != 0); }
void opu_standin_set_time_scale(double scale) {
  // Zero, negative and NaN scales all become 0, and under 0 Run skips the simulated wait entirely.
  Control::Get().set_time_scale(scale > 0 ? scale : 0);
}
void opu_standin_set_version(uint32_t major, uint32_t minor, uint32_t patch) {
  Control::Get().set_version(major, minor, patch);
}
void opu_standin_set_clock(uint64_t hz) { Control::Get().set_clock(hz); }
void opu_standin_set_queue_capacity(uint32_t slots) { Control::Get().set_queue_capacity(slots); }

// Control is reset first, then the core-side test state; queued function calls and open cores are
// left untouched.
void opu_standin_reset(void) {
  Control::Get().Reset();
  Cores::Get().ResetControl();
  // Existing rather than Get: a process that never allocated has no parked blocks, and no Memory
  // is created just to drop them.
  if (Memory* memory = Memory::Existing()) memory->DropParked();
}

void opu_standin_fail(opu_standin_fail_op op, uint32_t nth, uint32_t count) {
  // An op outside the enum is ignored without any effect.
  if (op >= 0 && op < OPU_STANDIN_FAIL_OP_COUNT) Control::Get().SetFailure(op, nth, count);
}
void opu_standin_fail_alloc_above(uint64_t size) { Control::Get().set_alloc_limit(size); }
void opu_standin_fail_core_open(int core, int fail) { Cores::Get().SetOpenFails(core, fail != 0); }

// Live block figures come from Memory, which is created if needed. Each counter is read
// separately, so the fields are not one snapshot while other threads work.
void opu_standin_get_stats(opu_standin_stats* out) {
  if (out == nullptr) return;
  opu_standin::BlockStats blocks = Memory::Get().Stats();
  const opu_standin::Counters& c = Control::Get().counters();
  *out = opu_standin_stats{};
  out->live_mem_blocks = blocks.live_blocks[0];
  out->live_cpumem_blocks = blocks.live_blocks[1];
  out->live_mem_bytes = blocks.live_bytes[0];
  out->live_cpumem_bytes = blocks.live_bytes[1];
  out->live_registrations = blocks.live_registrations;
  out->allocs = c.allocs;
  out->failed_allocs = c.failed_allocs;
  out->bad_frees = c.bad_frees;
  out->bad_unregisters = c.bad_unregisters;
  out->memcpys = c.memcpys;
  out->failed_memcpys = c.failed_memcpys;
  out->flushes = c.flushes;
  out->submissions = c.submissions;
  out->failed_submissions = c.failed_submissions;
  out->completed_funccalls = c.completed_funccalls;
}

// The total recorded since the last clear is returned even when out is null or max is 0, so a
// caller can size its buffer from it first.
size_t opu_standin_flush_records(opu_standin_flush_record* out, size_t max) {
  return Control::Get().CopyFlushes(out, max);
}
size_t opu_standin_submit_records(opu_standin_submit_record* out, size_t max) {
  return Control::Get().CopySubmits(out, max);
}
void opu_standin_clear_records(void) { Control::Get().ClearRecords(); }

void opu_standin_hold_next(uint32_t count, int32_t polls) { Cores::Get().HoldNext(count, polls); }
void opu_standin_release_held(void) { Cores::Get().ReleaseHeld(); }
// The core-side waits answer false on timeout; these functions map that to 0 and success to 1.
int opu_standin_wait_held(uint32_t count, uint32_t timeout_ms) {
  return Cores::Get().WaitHeld(count, timeout_ms) ? 1 : 0;
}
void opu_standin_set_device_model(opu_standin_device_model model, void* user) {
  Cores::Get().SetDeviceModel(model, user);
}
// Idle means neither core has a queued or running function call left.
int opu_standin_wait_idle(uint32_t timeout_ms) { return Cores::Get().WaitIdle(timeout_ms) ? 1 : 0; }

// Returns -1 without writing anything when any pointer is null. The three parts come from one
// settings() snapshot taken under the Control lock.
int opu_standin_query_version(uint32_t* major, uint32_t* minor, uint32_t* patch) {
  if (major == nullptr || minor == nullptr || patch == nullptr) return -1;
  opu_standin::Settings s = Control::Get().settings();
  *major = s.version[0];
  *minor = s.version[1];
  *patch = s.version[2];
  return 0;
}

uint64_t opu_standin_query_clock(int core) {
  // Both cores share one clock setting; any other index answers 0.
  return core == 0 || core == 1 ? Control::Get().settings().clock_hz : 0;
}

void opu_standin_describe(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return;
  Control& control = Control::Get();
  opu_standin::Settings s = control.settings();
  // The variant is bits 28..31 of the chip code, as the header lays it out.
  uint32_t variant = s.chip >> 28;
  std::string chip = opu_standin::ChipName(s.chip);
  char scale[64];
  // A scale of 0 means function calls complete without any simulated wait.
  if (s.time_scale > 0) {
    std::snprintf(scale, sizeof scale, "%g x estimated time", s.time_scale);
  } else {
    std::snprintf(scale, sizeof scale, "0 (function calls complete at once)");
  }
  // snprintf cuts the text at size bytes and always terminates it, so a short buffer gets
  // truncated but valid text.
  std::snprintf(buf, size,
                "chip: %s (code %#x, variant %u)\n"
                "cores: 2 (queue capacity %u descriptors each)\n"
                "version: %u.%u.%u\n"
                "clock: %llu Hz\n"
                "addressing: %s\n"
                "coherence: %s\n"
                "time scale: %s\n",
                chip.c_str(), s.chip, variant, control.queue_capacity(), s.version[0], s.version[1],
                s.version[2], static_cast<unsigned long long>(s.clock_hz),
                opu_standin::IsSplitAddressChip(s.chip)
                    ? "split (accelerator blocks are not CPU-accessible)"
                    : "unified (a block's process address is also the accelerator's)",
                s.strict ? "strict (device-side shadow of cacheable blocks)"
                         : "cache maintenance recorded, memory shared",
                scale);
}

}  // extern "C"
