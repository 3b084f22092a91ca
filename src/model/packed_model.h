// Packed models: sets of loaded models. This source also owns the handle
// registry (see util/handle.h), so the registry is built by its static
// initialiser before any handle exists.
#ifndef SRC_MODEL_PACKED_MODEL_H_
#define SRC_MODEL_PACKED_MODEL_H_

#include "util/handle.h"

#endif  // SRC_MODEL_PACKED_MODEL_H_
