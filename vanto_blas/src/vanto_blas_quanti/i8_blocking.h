// Cache blocking of the int8 products: block sizes, packing of operand blocks
// into 16-byte A cells and 32-byte B cells, and the step that multiplies one
// packed A block by one packed B block into C.
//
// Internal to libvanto_blas (hidden); the tests link the objects directly.
#ifndef VANTO_BLAS_QUANTI_I8_BLOCKING_H_
#define VANTO_BLAS_QUANTI_I8_BLOCKING_H_

#include <cstddef>
#include <cstdint>

#define VANTO_I8_INTERNAL __attribute__((visibility("hidden")))

namespace vanto_blas_quanti {

// Block sizes. Kept 64 bits wide so that l2_k (K rounded up) and the buffer
// sizes derived from it never overflow, whatever K the caller passes.
struct BlockParams {
  int64_t l1_m;  // rows of A in one L1 piece
  int64_t l1_n;  // columns of B in one L1 piece (always l2_n)
  int64_t l1_k;  // depth of one L1 piece
  int64_t l2_m;  // rows of A in one L2 block
  int64_t l2_n;  // columns of B in one L2 block
  int64_t l2_k;  // K rounded up to the cell depth
};

// Remainders take the sign of a (C++ division); b must not be 0.
inline constexpr int64_t RoundDown(int64_t a, int64_t b) { return a - a % b; }
inline constexpr int64_t RoundUp(int64_t a, int64_t b) { return RoundDown(a + b - 1, b); }
inline constexpr int64_t CeilQuotient(int64_t a, int64_t b) { return (a + b - 1) / b; }

inline constexpr int64_t kL2Budget = 393216;  // 384 KiB
inline constexpr int64_t kL1Budget = 16384;   // 16 KiB

// nn and tn blocking; K > 0. Returns l2_m.
VANTO_I8_INTERNAL int64_t FindL2BlockSizes_nn(int64_t M, int64_t N, int64_t K, BlockParams* p);
VANTO_I8_INTERNAL void FindL1BlockSizes_nn(BlockParams* p);
// nt blocking of all six fields from M2, N4 and K > 0.
VANTO_I8_INTERNAL void FindBlockSizes_nt(int64_t M2, int64_t N4, int64_t K, BlockParams* p);

// L1 prefetch hints for `rows` rows of `width` bytes from base + row.stride + col.
VANTO_I8_INTERNAL void PrefetchL1_Width_Major(const int8_t* base, int64_t col, int64_t width,
                                              int64_t row, int64_t rows, int64_t stride);
VANTO_I8_INTERNAL void PrefetchL1_Column_Major(const int8_t* base, int64_t col, int64_t width,
                                               int64_t row, int64_t rows, int64_t stride);

// L1 packers: `src` points at the piece's first element; k0 and first only
// bound the loops (depth values k0 .. k0+depth-1, rows or columns first ..
// first+count-1).
#define VANTO_I8_L1_PACKER(name)                                                          \
  VANTO_I8_INTERNAL void name(const int8_t* src, int8_t* dst, int64_t stride, int64_t k0, \
                              int64_t depth, int64_t first, int64_t count)
VANTO_I8_L1_PACKER(reorderA_nn_l1);
VANTO_I8_L1_PACKER(reorderA_nt_l1);
VANTO_I8_L1_PACKER(reorderA_tn_l1);
VANTO_I8_L1_PACKER(reorderB_nn_l1);
VANTO_I8_L1_PACKER(reorderB_tn_l1);
VANTO_I8_L1_PACKER(reorderB_nt_l1);
#undef VANTO_I8_L1_PACKER

// L2 packers: one block, split into depth pieces of l1_k.
VANTO_I8_INTERNAL void reorderA_nn_l2(const int8_t* src, int8_t* dst, const BlockParams* p,
                                      int64_t rows, int64_t K);
VANTO_I8_INTERNAL void reorderA_nt_l2(const int8_t* src, int8_t* dst, const BlockParams* p,
                                      int64_t rows, int64_t K);
VANTO_I8_INTERNAL void reorderB_nt_l2(const int8_t* src, int8_t* dst, const BlockParams* p,
                                      int64_t K, int64_t cols);
VANTO_I8_INTERNAL void reorderA_tn_l2(const int8_t* src, int8_t* dst, const BlockParams* p,
                                      int64_t rows, int64_t K, int64_t lda);
VANTO_I8_INTERNAL void reorderB_nn_l2(const int8_t* src, int8_t* dst, const BlockParams* p,
                                      int64_t K, int64_t ldb, int64_t cols);
VANTO_I8_INTERNAL void reorderB_tn_l2(const int8_t* src, int8_t* dst, const BlockParams* p,
                                      int64_t K, int64_t ldb, int64_t cols);

// L2 compute steps: C (rows x cols, row stride ldc) += packed A . packed B.
// rows is a multiple of 4 (2 for nt), cols a multiple of 8 (4 for nt).
VANTO_I8_INTERNAL void ComputeL2_nn_reorder(const int8_t* packedA, const int8_t* packedB,
                                            int32_t* C, const BlockParams* p, int64_t Mtotal,
                                            int64_t ldc, int64_t K, int64_t rows, int64_t cols);
VANTO_I8_INTERNAL void ComputeL2_tn_reorder(const int8_t* packedA, const int8_t* packedB,
                                            int32_t* C, const BlockParams* p, int64_t Mtotal,
                                            int64_t ldc, int64_t K, int64_t rows, int64_t cols);
VANTO_I8_INTERNAL void Compute_nt_L2_reorder(const int8_t* packedA, const int8_t* packedB,
                                             int32_t* C, const BlockParams* p, int64_t ldc,
                                             int64_t rows, int64_t cols);

// Heap for packing buffers and temporaries. Returns null when the memory
// cannot be had (or when the test hook refuses it).
VANTO_I8_INTERNAL void* QuantiMalloc(std::size_t bytes);
VANTO_I8_INTERNAL void* QuantiCalloc(std::size_t count, std::size_t size);
VANTO_I8_INTERNAL void QuantiFree(void* p);
// Test-only: when set, an allocation proceeds only if the hook returns true.
using AllocHook = bool (*)(std::size_t bytes);
VANTO_I8_INTERNAL void SetAllocHookForTest(AllocHook hook);

}  // namespace vanto_blas_quanti

#endif  // VANTO_BLAS_QUANTI_I8_BLOCKING_H_
