/*
 * Generates uniform random float32 or float64 tensors for RandomUniform and, through the shared
 * Fill, for RandomUniformLike. Init stores the attributes. Forward checks the output count against
 * "shape" and checks the type before Fill writes anything, so a refused call leaves the output as
 * it was. Each Fill call builds a fresh engine, so a seeded op gives the same values on every
 * call.
 */
#include "layer/randomuniform.h"

#include <cmath>
#include <exception>
#include <random>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"

namespace vanto {
namespace dnn {
namespace random_uniform {

uint32_t SeedOf(float seed) {
  // The negated test also catches NaN, for which every comparison is false.
  if (!(seed > 0.0f)) return 0;  // negative, zero and NaN
  // 2^64 is the first float the uint64 cast could not hold; infinity lands here too.
  if (seed >= 18446744073709551616.0f) return 0xFFFFFFFFu;
  // The uint32 cast keeps the low 32 bits, so 2^32 + 2^17 gives 131072.
  return static_cast<uint32_t>(static_cast<uint64_t>(seed));
}

int Fill(const char* label, NDArray* y, int dtype, float high, float low, float seed,
         bool has_seed) {
  const uint64_t n = ElementCount(y->Shape());
  void* out = n != 0 ? y->RawData() : nullptr;
  // out may be null only when there is nothing to write.
  if (n != 0 && out == nullptr) return -1;
  uint32_t engine_seed = 0;
  if (has_seed) {
    engine_seed = SeedOf(seed);
  } else {
    try {
      // The meaning of the token is up to the standard library; construction or the draw may throw
      // when no source is available.
      std::random_device device("default");
      engine_seed = device();
    } catch (const std::exception&) {
      VANTO_OP_ERROR(label) << "random device is unavailable";
      return -1;
    }
  }
  std::mt19937 engine(engine_seed);
  if (dtype == kFloat32) {
    auto* dst = static_cast<float*>(out);
    const float d = high - low;
    for (uint64_t i = 0; i < n; ++i) {
      // Converting to float can round a draw near 2^32 - 1 up to 2^32, making u exactly 1; the
      // next line pulls it back to the largest float below 1 so that u stays in [0, 1).
      float u = static_cast<float>(engine()) * 0x1p-32f;
      if (u >= 1.0f) u = 1.0f - 0x1p-24f;
      // fma rounds only once; when high is below low, d is negative and the values fall in (high,
      // low].
      dst[i] = std::fma(d, u, low);
    }
  } else {
    auto* dst = static_cast<double*>(out);
    const double lo = low;
    const double d = static_cast<double>(high) - lo;
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t r1 = engine();
      const uint64_t r2 = engine();
      // r1 gives the low 32 bits and r2 the high 32 bits of a 64-bit draw; scaling by 2^-64 can
      // again round to 1, which is clamped to the largest double below 1.
      double u = static_cast<double>(r1 | (r2 << 32)) * 0x1p-64;
      if (u >= 1.0) u = 1.0 - 0x1p-53;
      dst[i] = std::fma(d, u, lo);
    }
  }
  return 0;
}

}  // namespace random_uniform

int RandomUniform::Init(const AttributeMap& attributes) {
  if (ReadValueWithDefault(attributes, &dtype_, "dtype", 10, "RandomUniform") != 0) return -1;
  if (ReadValueWithDefault(attributes, &high_, "high", 1.0f, "RandomUniform") != 0) return -1;
  if (ReadValueWithDefault(attributes, &low_, "low", 0.0f, "RandomUniform") != 0) return -1;
  if (ReadValue(attributes, &shape_, "shape", "RandomUniform") != 0) return -1;
  // A missing seed is not an error: Fill then seeds from the random device on every call.
  has_seed_ = ReadValue(attributes, &seed_, "seed", "RandomUniform") == 0;
  return 0;
}

int RandomUniform::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  (void)inputs;
  if (outputs.size() != 1) {
    VANTO_OP_ERROR("RandomUniform") << "top_blobs size != 1";
    return -1;
  }
  NDArray* y = outputs[0];
  if (dtype_ != kFloat32 && dtype_ != kFloat64) {
    LogUnsupportedDtype("RandomUniform", "double, float", dtype_);
    return -1;
  }
  uint64_t count = 1;
  for (int e : shape_) {
    if (e < 0) {
      // A negative dimension forces the count check below to fail even when the product's
      // magnitude matches, for example {-2, -3} against 6 elements.
      count = kTooManyElements;
      break;
    }
    count = CountProduct(count, static_cast<uint64_t>(e));
  }
  if (count != ElementCount(y->Shape()) || count >= kTooManyElements) {
    VANTO_OP_ERROR("RandomUniform") << "shape's prodsize() not equal output's prodsize()!";
    return -1;
  }
  // Refuses an output whose element type differs from dtype_, as the float64-output case in the
  // tests shows.
  if (!OutputFits("RandomUniform", *y, static_cast<TypeFlag>(dtype_), count)) return -1;
  return random_uniform::Fill("RandomUniform", y, dtype_, high_, low_, seed_, has_seed_);
}

VANTO_REGISTER_LAYER(RandomUniform);

}  // namespace dnn
}  // namespace vanto
