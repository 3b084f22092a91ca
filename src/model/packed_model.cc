#include "model/packed_model.h"

#include <new>

namespace vanto {
namespace dnn {

// The registry is constructed by this source's static initialiser, ahead of
// the ordinary initialisers of the library (so before any static object that
// is a handle), and destroyed after everything built later: the scheduler
// and the task pools, which own handles, are function-local statics created
// on first use.
__attribute__((init_priority(101))) std::unordered_set<const Handle*> Handle::handle_set_;
alignas(64) std::atomic<uint8_t> Handle::flag_{0};

Handle::~Handle() {
  SpinGuard guard;
  handle_set_.erase(this);
}

void Handle::RegisterHandle(const Handle* handle) {
  try {
    SpinGuard guard;
    if (!handle_set_.insert(handle).second) {
      VANTO_LOG(LS_WARNING) << "handle has been registered before";
    }
  } catch (const std::bad_alloc&) {
    VANTO_LOG(LS_ERROR) << "handle registration failed: out of memory";
  }
}

void Handle::UnregisterHandle(const Handle* handle) {
  SpinGuard guard;
  if (handle_set_.erase(handle) == 0) {
    VANTO_LOG(LS_WARNING) << "handle has not been registered before";
  }
}

}  // namespace dnn
}  // namespace vanto
