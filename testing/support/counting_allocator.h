// Counts heap allocations of a test binary. Linking this library replaces
// every form of global new and delete in the binary; while armed, each new
// on any thread adds one to the count.
#ifndef TESTING_SUPPORT_COUNTING_ALLOCATOR_H_
#define TESTING_SUPPORT_COUNTING_ALLOCATOR_H_

#include <cstdint>

namespace vrt_testing {

// Sets the count to 0 and starts counting.
void ArmAllocationCount();
// Stops counting and returns the count.
uint64_t DisarmAllocationCount();

}  // namespace vrt_testing

#endif  // TESTING_SUPPORT_COUNTING_ALLOCATOR_H_
