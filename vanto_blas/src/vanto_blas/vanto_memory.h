// Internals of the work-buffer pool (public interface: vanto_blas_memory_alloc
// and vanto_blas_memory_free in vanto_blas.h).
#ifndef VANTO_BLAS_VANTO_MEMORY_H_
#define VANTO_BLAS_VANTO_MEMORY_H_

#include <cstddef>

namespace vanto_blas {

// Every user of the pool may rely on this many bytes.
constexpr std::size_t kBufferSize = std::size_t{16} << 20;
// A heap-made buffer is a little larger, as the mapped one may not be.
constexpr std::size_t kHeapBufferSize = kBufferSize + 4096;
constexpr int kPoolSlots = 4;

// Carries the address of a buffer to one of the release routines.
struct release_t {
  void* address;
};

// The two buffer creators, tried in this order. Each returns the new buffer,
// or (void*)-1 when it could not make one. The hint is not used.
void* alloc_mmap(void* hint);
void* alloc_malloc(void* hint);

// Give a buffer back to the system. The pool keeps its buffers for the life
// of the process and never calls them.
void alloc_mmap_free(release_t* release);
void alloc_malloc_free(release_t* release);

}  // namespace vanto_blas

#endif  // VANTO_BLAS_VANTO_MEMORY_H_
