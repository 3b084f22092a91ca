// Helpers shared by the BLAS tests.
#ifndef VANTO_BLAS_BLAS_TEST_UTIL_H_
#define VANTO_BLAS_BLAS_TEST_UTIL_H_

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace blas_test {

// n reals uniform in [-1, 1), the same for the same seed.
template <typename T = float>
std::vector<T> Random(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<T> dist(-1, 1);
  std::vector<T> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

// Equal bits, any NaN matching any NaN (payloads are not part of the result).
template <typename T>
bool SameValue(T x, T y) {
  return (std::isnan(x) && std::isnan(y)) || std::memcmp(&x, &y, sizeof x) == 0;
}

template <typename T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!SameValue(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace blas_test

#endif  // VANTO_BLAS_BLAS_TEST_UTIL_H_
