// Handles: every object the public interface gives a caller as an opaque
// handle (packed model, model, task) derives from Handle, and the registry
// holds the addresses of all handles that are currently valid. Public entry
// points look a handle up before they convert it to the class they need, so a
// released, never-issued or foreign pointer is refused instead of being
// dereferenced, and a handle of the wrong kind is refused as well.
//
// The registry holds addresses only and owns nothing. Checking a handle and
// then using its object are two steps: a caller must not release a handle
// while another call on the same handle is in progress on another thread.
#ifndef SRC_UTIL_HANDLE_H_
#define SRC_UTIL_HANDLE_H_

#include <atomic>
#include <cstdint>
#include <unordered_set>

#include "qx_dnn.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {

class Handle {
 public:
  // Registers `this`: an object is a valid handle while its bases are being
  // constructed.
  Handle() { RegisterHandle(this); }
  // A copy is another object and registers its own address.
  Handle(const Handle&) : Handle() {}
  Handle& operator=(const Handle&) { return *this; }
  // Unregisters `this` when it is registered; silent otherwise.
  virtual ~Handle();

  // Adds `handle`; a warning when it is present already. When memory runs out
  // the failure is logged and the handle stays unregistered.
  static void RegisterHandle(const Handle* handle);
  // Removes `handle`; a warning when it is absent.
  static void UnregisterHandle(const Handle* handle);
  static bool IsRegistered(const Handle* handle) {
    SpinGuard guard;
    return handle_set_.count(handle) != 0;
  }

 private:
  // Holds flag_ for one registry operation, released on every exit. Acquire
  // spins on the exchange (reading while the flag is taken), with no yield
  // or back-off. The release store needs only release order (STLR on ARM,
  // like a sequentially consistent store; a plain store on x86).
  class SpinGuard {
   public:
    SpinGuard() {
      while (flag_.exchange(1) != 0) {
        while (flag_.load(std::memory_order_relaxed) != 0) {
        }
      }
    }
    ~SpinGuard() { flag_.store(0, std::memory_order_release); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;
  };

  // Both live in the packed-model source, whose static initialiser builds the
  // set before any handle exists; it is destroyed after every singleton that
  // owns handles.
  static std::unordered_set<const Handle*> handle_set_;
  alignas(64) static std::atomic<uint8_t> flag_;

  friend class HandleTestPeer;
};

// What a handle check reports for one kind of handle.
struct HandleKind {
  const char* not_registered;  // the address is not in the registry
  const char* wrong_class;     // registered, but an object of another class
  qxDNNStatus status;
};

inline constexpr HandleKind kPackedModelHandleKind{
    "packed dnn handle is invalid", "packed_model is null pointer",
    QX_DNN_STATUS_BAD_PACKED_HANDLE};
inline constexpr HandleKind kModelHandleKind{"dnn handle is invalid", "model is null pointer",
                                             QX_DNN_STATUS_BAD_MODEL_HANDLE};
// Waiting for and releasing a task.
inline constexpr HandleKind kTaskHandleKind{"taskHandle is invalid", "task is null pointer",
                                            QX_DNN_STATUS_BAD_TASK_HANDLE};
// Continuing a multi-model task.
inline constexpr HandleKind kContinueTaskHandleKind{
    "taskHandle is invalid", "invalid task handle", QX_DNN_STATUS_BAD_TASK_HANDLE};
// A task extended by an inference or region-of-interest inference call.
inline constexpr HandleKind kInferTaskHandleKind{
    "taskHandle is invalid. Initialize to a null pointer is required for a new task and a "
    "released taskHandle or taskHandle submited can not be resue again;",
    "multi_model_task is null pointer", QX_DNN_STATUS_BAD_TASK_HANDLE};

// The handle check: the object behind `handle` as a T, or null after the
// kind's error record with *status set to the kind's status. A null,
// released or never-issued handle fails the lookup, never the class test.
template <class T>
T* ResolveHandle(const void* handle, const HandleKind& kind, qxDNNStatus* status) {
  const Handle* base = static_cast<const Handle*>(handle);
  if (!Handle::IsRegistered(base)) {
    VANTO_LOG(LS_ERROR) << kind.not_registered;
    *status = kind.status;
    return nullptr;
  }
  T* object = dynamic_cast<T*>(const_cast<Handle*>(base));
  if (object == nullptr) {
    VANTO_LOG(LS_ERROR) << kind.wrong_class;
    *status = kind.status;
    return nullptr;
  }
  *status = QX_DNN_STATUS_OK;
  return object;
}

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_UTIL_HANDLE_H_
