// The driver's exported C interface, with default visibility: everything
// else in the library is hidden.
#ifndef PLATFORM_OPU_DRIVER_SRC_API_H_
#define PLATFORM_OPU_DRIVER_SRC_API_H_

#pragma GCC visibility push(default)
#include "cnn_intf.h"
#include "opu_standin.h"
#pragma GCC visibility pop

#endif  // PLATFORM_OPU_DRIVER_SRC_API_H_
