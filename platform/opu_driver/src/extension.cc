// The driver's optional functions, which the runtime looks up by name. Kept
// in a library of their own so that a process runs with or without them.
#pragma GCC visibility push(default)
#include "cnn_intf.h"
#include "opu_standin.h"

extern "C" {

int qx_opu_version(uint32_t* major, uint32_t* minor, uint32_t* patch) {
  return opu_standin_query_version(major, minor, patch);
}

uint64_t qx_opu_get_clk(int core) { return opu_standin_query_clock(core); }

int qx_opu_core_is_fc_running(const void* funccalls, uint32_t count, uint32_t reserved) {
  return opu_standin_query_fc_running(funccalls, count, reserved);
}

}  // extern "C"
#pragma GCC visibility pop

#include <type_traits>

static_assert(std::is_same<decltype(&qx_opu_version), qx_opu_version_fn>::value, "");
static_assert(std::is_same<decltype(&qx_opu_get_clk), qx_opu_get_clk_fn>::value, "");
static_assert(
    std::is_same<decltype(&qx_opu_core_is_fc_running), qx_opu_core_is_fc_running_fn>::value, "");
