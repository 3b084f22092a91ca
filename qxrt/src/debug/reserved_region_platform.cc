// Where the reserved region comes from on this platform. The board maps
// physical memory through "/dev/mem" and reports the region with memstat from
// a system directory; the stand-in platform's build names the stand-in
// driver's arena file and its generated memstat. Neither is ever chosen by
// the environment or the caller's PATH.
#include <unistd.h>

#include "debug/reserved_region.h"

#ifndef QXRT_RESERVED_REGION_DEVICE_FILE
#define QXRT_RESERVED_REGION_DEVICE_FILE "/dev/mem"
#endif

extern "C" {

const char* qxrtInternalReservedRegionDeviceFile(void) { return QXRT_RESERVED_REGION_DEVICE_FILE; }

const char* qxrtInternalMemstatProgram(void) {
#ifdef QXRT_MEMSTAT_PROGRAM
  return QXRT_MEMSTAT_PROGRAM;
#else
  static const char* const kCandidates[] = {
      "/usr/local/sbin/memstat", "/usr/local/bin/memstat", "/usr/sbin/memstat",
      "/usr/bin/memstat",        "/sbin/memstat",          "/bin/memstat",
  };
  for (const char* path : kCandidates) {
    if (access(path, X_OK) == 0) return path;
  }
  return nullptr;
#endif
}

}  // extern "C"
