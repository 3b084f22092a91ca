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
//
// A check takes no lock: the registry is an open-addressing table of atomic
// slots read under a sequence count, which writers (serialised by a spin
// flag) make odd while they move entries. Each object carries the classes it
// is a handle of, so the class test is a mask test.
#ifndef SRC_UTIL_HANDLE_H_
#define SRC_UTIL_HANDLE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qx_dnn.h"
#include "util/spin_flag.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {

class Handle;

// Handle classes the public interface resolves, one bit each.
enum HandleClass : uint32_t {
  kPackedModelHandle = 1u << 0,
  kModelHandle = 1u << 1,
  kTaskHandle = 1u << 2,
  kMultiModelTaskHandle = 1u << 3,
};

// The set of registered addresses. Readers run concurrently with writers and
// with each other; tables outgrown are kept, so that a reader still probing
// one never reads freed memory. Constant-initialised: usable before any
// static constructor runs and never destroyed.
class HandleTable {
 public:
  constexpr HandleTable() = default;
  bool Contains(const Handle* handle) const;
  // False when present already; throws std::bad_alloc when it must grow and
  // cannot.
  bool Insert(const Handle* handle);
  // False when absent.
  bool Erase(const Handle* handle);

 private:
  struct Table;
  // Holds flag_ for one write, released on every exit.
  using WriteGuard = SpinGuard;

  // Index of `handle` in `table`, or its first free slot when absent.
  static size_t Probe(const Table& table, const Handle* handle);
  void Grow();

  std::atomic<Table*> table_{nullptr};
  std::atomic<uint32_t> sequence_{0};  // odd while a writer moves entries
  size_t count_ = 0;                   // under flag_
  alignas(64) SpinFlag flag_;

  friend class HandleTestPeer;
};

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
  static bool IsRegistered(const Handle* handle) { return registry_.Contains(handle); }

  // The HandleClass bits of the object.
  uint32_t handle_classes() const { return classes_; }

 protected:
  // Each handle class marks its objects in its constructor.
  void MarkHandleClass(uint32_t bits) { classes_ |= bits; }

 private:
  uint32_t classes_ = 0;

  static HandleTable registry_;

  friend class HandleTestPeer;
};

// What a handle check reports for one kind of handle.
struct HandleKind {
  const char* not_registered;  // the address is not in the registry
  const char* wrong_class;     // registered, but an object of another class
  qxDNNStatus status;
};

inline constexpr HandleKind kPackedModelHandleKind{"packed dnn handle is invalid",
                                                   "packed_model is null pointer",
                                                   QX_DNN_STATUS_BAD_PACKED_HANDLE};
inline constexpr HandleKind kModelHandleKind{"dnn handle is invalid", "model is null pointer",
                                             QX_DNN_STATUS_BAD_MODEL_HANDLE};
// Waiting for and releasing a task.
inline constexpr HandleKind kTaskHandleKind{"taskHandle is invalid", "task is null pointer",
                                            QX_DNN_STATUS_BAD_TASK_HANDLE};
// Continuing a multi-model task.
inline constexpr HandleKind kContinueTaskHandleKind{"taskHandle is invalid", "invalid task handle",
                                                    QX_DNN_STATUS_BAD_TASK_HANDLE};
// A task extended by an inference or region-of-interest inference call.
inline constexpr HandleKind kInferTaskHandleKind{
    "taskHandle is invalid. Initialize to a null pointer is required for a new task and a "
    "released taskHandle or taskHandle submited can not be resue again;",
    "multi_model_task is null pointer", QX_DNN_STATUS_BAD_TASK_HANDLE};

// The handle check: the object behind `handle` as a T (a class derived from
// Handle with a HandleClass bit kHandleClass), or null
// after the kind's error record with *status set to the kind's status. A
// null, released or never-issued handle fails the lookup, never the class
// test.
template <class T>
T* ResolveHandle(const void* handle, const HandleKind& kind, qxDNNStatus* status) {
  const Handle* base = static_cast<const Handle*>(handle);
  if (!Handle::IsRegistered(base)) {
    VANTO_LOG(LS_ERROR) << kind.not_registered;
    *status = kind.status;
    return nullptr;
  }
  if ((base->handle_classes() & T::kHandleClass) == 0) {
    VANTO_LOG(LS_ERROR) << kind.wrong_class;
    *status = kind.status;
    return nullptr;
  }
  *status = QX_DNN_STATUS_OK;
  return static_cast<T*>(const_cast<Handle*>(base));
}

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_UTIL_HANDLE_H_
