// Test-side oracle and helpers of the integer product tests. The oracle shares
// nothing with the library: an int64 triple loop, reduced modulo 2^32.
#ifndef VANTO_BLAS_QUANTI_QUANTI_TEST_SUPPORT_H_
#define VANTO_BLAS_QUANTI_QUANTI_TEST_SUPPORT_H_

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace quanti_test {

inline int32_t Mod32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// C = alpha.A'.B' + beta.C for row-major operands (A' M x K, B' K x N), in
// 64-bit unsigned arithmetic (exact modulo 2^64, hence modulo 2^32).
template <class T>
std::vector<int32_t> Oracle(bool trans_a, bool trans_b, int M, int N, int K, int64_t alpha,
                            const T* A, const T* B, int64_t beta, std::vector<int32_t> C) {
  const auto u = [](int64_t v) { return static_cast<uint64_t>(v); };
  for (int i = 0; i < M; ++i) {
    for (int j = 0; j < N; ++j) {
      uint64_t sum = 0;
      for (int k = 0; k < K; ++k) {
        const int64_t a = trans_a ? A[int64_t{k} * M + i] : A[int64_t{i} * K + k];
        const int64_t b = trans_b ? B[int64_t{j} * K + k] : B[int64_t{k} * N + j];
        sum += u(a) * u(b);
      }
      int32_t& c = C[int64_t{i} * N + j];
      c = Mod32(u(alpha) * sum + u(beta) * u(c));
    }
  }
  return C;
}

template <class T>
std::vector<T> RandomBytes(std::size_t n, std::mt19937& rng) {
  std::uniform_int_distribution<int> dist(-128, 127);
  std::vector<T> v(n);
  for (auto& x : v) x = static_cast<T>(dist(rng));
  return v;
}

inline std::vector<int32_t> RandomInt32(std::size_t n, std::mt19937& rng) {
  std::vector<int32_t> v(n);
  for (auto& x : v) x = static_cast<int32_t>(rng());
  return v;
}

// A copy of `bytes` that ends exactly where a PROT_NONE page begins.
class GuardedBytes {
 public:
  explicit GuardedBytes(const std::vector<int8_t>& bytes) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    size_ = ((bytes.size() + page - 1) / page + 1) * page;
    void* map = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = static_cast<char*>(map);
    mprotect(base_ + size_ - page, page, PROT_NONE);
    data_ = reinterpret_cast<int8_t*>(base_ + size_ - page - bytes.size());
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
  }
  ~GuardedBytes() { munmap(base_, size_); }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  const int8_t* data() const { return data_; }

 private:
  char* base_ = nullptr;
  std::size_t size_ = 0;
  int8_t* data_ = nullptr;
};

// Escapes a literal for a death-test regular expression.
inline std::string Literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::strchr("()[]{}.*+?^$|\\", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace quanti_test

#endif  // VANTO_BLAS_QUANTI_QUANTI_TEST_SUPPORT_H_
