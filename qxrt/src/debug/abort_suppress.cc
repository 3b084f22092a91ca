// One-shot abort suppression: a process-wide mailbox in which an outside
// tool leaves a jump buffer and a non-zero value, with two flags. Nothing in
// the runtime reads it or jumps to the stored buffer.
//
// No lock guards the record and no ordering is promised: the value and the
// flags are relaxed atomics (plain loads and stores on the target, without
// the undefined behaviour of a data race), and the jump buffer is a byte copy
// that a reader on another thread may see half written.
#include <setjmp.h>
#include <string.h>

#include <atomic>

#include "core/report.h"
#include "qxrt/qxrt_debug.h"

namespace {

struct AbortSuppressState {
  jmp_buf env;
  std::atomic<int32_t> val;  // 0: not armed
  std::atomic<uint8_t> ready;
  std::atomic<uint8_t> hit;
};

// Zero-filled at start: all bytes of env, val, ready and hit are 0.
AbortSuppressState qxrt_abort_suppress_state;

constexpr auto kRelaxed = std::memory_order_relaxed;

}  // namespace

extern "C" {

int SuppressAbortOnceSafeLongjmp(const void* env, int32_t val) {
  if (val == 0) {
    QXRT_LOG_ERROR("val == 0 is not allowed for %s\n", __func__);
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  if (env == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  memcpy(&qxrt_abort_suppress_state.env, env, sizeof(jmp_buf));
  qxrt_abort_suppress_state.val.store(val, kRelaxed);
  return qxrtSuccess;
}

int SetAbortSuppressReady(void) {
  qxrt_abort_suppress_state.ready.store(1, kRelaxed);
  return qxrtSuccess;
}

int ResetAbortSuppress(void) {
  qxrt_abort_suppress_state.val.store(0, kRelaxed);
  qxrt_abort_suppress_state.ready.store(1, kRelaxed);
  qxrt_abort_suppress_state.hit.store(0, kRelaxed);
  return qxrtSuccess;
}

int GetAbortSuppressHit(uint8_t* hit) {
  if (hit == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  *hit = qxrt_abort_suppress_state.hit.load(kRelaxed);
  return qxrtSuccess;
}

int SetAbortSuppressHit(void) {
  qxrt_abort_suppress_state.hit.store(1, kRelaxed);
  return qxrtSuccess;
}

int GetAbortSuppressState(void* env, int32_t* val, uint8_t* ready) {
  if (env == nullptr || val == nullptr || ready == nullptr) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  memcpy(env, &qxrt_abort_suppress_state.env, sizeof(jmp_buf));
  *val = qxrt_abort_suppress_state.val.load(kRelaxed);
  *ready = qxrt_abort_suppress_state.ready.load(kRelaxed);
  return qxrtSuccess;
}

}  // extern "C"
