// The exported qxDNN functions.
#include <cstdio>
#include <string>

#include "qx_dnn.h"
#include "qxrt/qxrt.h"

namespace {

// The interface version; the accelerator runtime's comes from the runtime.
constexpr unsigned kInterfaceMajor = 1;
constexpr unsigned kInterfaceMinor = 8;
constexpr unsigned kInterfacePatch = 1;

std::string BuildVersionText() {
  qxrt_version_t rt{};
  // Fails only for a null record.
  qxrtGetVersion(&rt);
  char text[96];
  std::snprintf(text, sizeof text, "%u.%u.%u_(%u.%u.%u QXRT)", kInterfaceMajor, kInterfaceMinor,
                kInterfacePatch, rt.major, rt.minor, rt.patch);
  return text;
}

}  // namespace

extern "C" const char* qxDNNGetVersion(void) {
  static const std::string version = BuildVersionText();
  return version.c_str();
}
