// In-place sort with a context argument. Not stable: the order of elements
// that compare equal is the one this particular quicksort gives, and callers
// may rely on it.
#ifndef QXRT_CORE_SORT_H_
#define QXRT_CORE_SORT_H_

#include <stddef.h>

#include "qxrt/qxrt_core.h"

extern "C" {

// compare(a, b, context) < 0 when a orders before b.
typedef int (*qxrt_compare_fn_t)(const void* a, const void* b, void* context);

QXRT_API void qxrtInternalSortWithContext(void* base, size_t count, size_t element_size,
                                          qxrt_compare_fn_t compare, void* context);

}  // extern "C"

#endif  // QXRT_CORE_SORT_H_
