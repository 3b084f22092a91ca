// NEON intrinsics on the ARM target; on any other host the same intrinsics
// come from SIMDe, so the NEON code paths are compiled and tested there too.
#ifndef VRT_NEON_H_
#define VRT_NEON_H_

#if defined(__aarch64__) || defined(__ARM_NEON)
#if defined(SIMDE_VERSION)
#error "SIMDe reached on ARM: the NEON intrinsics there are the compiler's own"
#endif
#include <arm_neon.h>
#else
#ifndef SIMDE_ENABLE_NATIVE_ALIASES
#define SIMDE_ENABLE_NATIVE_ALIASES
#endif
#include <simde/arm/neon.h>
#endif

#endif  // VRT_NEON_H_
