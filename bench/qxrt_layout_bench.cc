// Throughput of layout conversion, padding and quantisation, each beside its
// reference (memcpy of the same bytes unless named otherwise).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "qxrt/qxrt.h"

#ifdef QXRT_BENCH_HAVE_OPENCV
#include <opencv2/core.hpp>
#endif

namespace {

// Fills a buffer with the low 8 bits of i*37+11, so the source is not one repeated byte: index 0
// gives 11, index 1 gives 48, and index 7 gives 270, which wraps to 14.
std::vector<uint8_t> Filled(size_t bytes) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; ++i) v[i] = uint8_t(i * 37 + 11);
  return v;
}

// The memcpy reference. DoNotOptimize and ClobberMemory keep the compiler from dropping or
// hoisting the copy, because dst is never read afterwards.
void Memcpy(benchmark::State& state, size_t bytes) {
  const std::vector<uint8_t> src = Filled(bytes);
  std::vector<uint8_t> dst(bytes);
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  // Bytes reported are iterations times the copied size. Convert uses the same formula, so a
  // conversion and its reference can be read as directly comparable rates.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// Times qxrtConvertLayout between two layouts over a tensor of the given dims. The source and
// destination buffers are both sized from dims and the element size es.
void Convert(benchmark::State& state, qxrt_layout_type_t to, qxrt_layout_type_t from,
             qxrt_element_type_t type, qxrt_dims_t dims, size_t es) {
  // Casting the first factor makes the whole product size_t. For kFeature with 4-byte elements,
  // 4*56*56*256*4 gives 12,845,056 bytes.
  const size_t bytes = size_t(dims.n) * dims.h * dims.w * dims.c * es;
  const std::vector<uint8_t> src = Filled(bytes);
  std::vector<uint8_t> dst(bytes);
  for (auto _ : state) {
    // A failing status marks the run as an error and leaves the loop. The last argument is false
    // in every case here.
    if (qxrtConvertLayout(dst.data(), to, src.data(), from, type, dims, false) != qxrtSuccess) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// Dims are listed as {n, h, w, c}, the order in which Convert multiplies them into a byte count.
constexpr qxrt_dims_t kFeature{4, 56, 56, 256};
constexpr qxrt_dims_t kResizer{1, 1088, 1920, 4};
constexpr qxrt_dims_t kSmall{1, 56, 56, 256};

// Copies the same 12,845,056 bytes that the two kFeature float32 conversions move.
void BM_Memcpy_Feature(benchmark::State& s) { Memcpy(s, 4u * 56 * 56 * 256 * 4); }
void BM_Convert_NativeTo4H4W8C4PEN(benchmark::State& s) {
  Convert(s, NHCW_4H4W8C_4PEN, NHWC_NATIVE, QXRT_ELEMENT_FLOAT32, kFeature, 4);
}
void BM_Convert_4H4W8C4PENToNative(benchmark::State& s) {
  Convert(s, NHWC_NATIVE, NHCW_4H4W8C_4PEN, QXRT_ELEMENT_FLOAT32, kFeature, 4);
}
// Copies 1088*1920*4 = 8,355,840 bytes, matching the uint8 kResizer conversions.
void BM_Memcpy_Resizer(benchmark::State& s) { Memcpy(s, 1088u * 1920 * 4); }
void BM_Convert_NativeTo2H32W4C(benchmark::State& s) {
  Convert(s, NHCW_2H32W4C, NHWC_NATIVE, QXRT_ELEMENT_UINT8, kResizer, 1);
}
void BM_Convert_2H32W4CToNative(benchmark::State& s) {
  Convert(s, NHWC_NATIVE, NHCW_2H32W4C, QXRT_ELEMENT_UINT8, kResizer, 1);
}
// Copies 56*56*256*4 = 3,211,264 bytes, matching the float32 kSmall conversion.
void BM_Memcpy_Small(benchmark::State& s) { Memcpy(s, 56u * 56 * 256 * 4); }
void BM_Convert_32CToNative(benchmark::State& s) {
  Convert(s, NHWC_NATIVE, NHCW_32C, QXRT_ELEMENT_FLOAT32, kSmall, 4);
}
// The write-back of an int8 host-operator result: 4-byte channel runs in
// 8-pixel tiles, both ways.
void BM_Memcpy_Int8Feature(benchmark::State& s) { Memcpy(s, 56u * 56 * 256); }
// With int8 and es of 1, this moves 802,816 bytes, the same size as BM_Memcpy_Int8Feature.
void BM_Convert_NativeTo8W4C(benchmark::State& s) {
  Convert(s, NHCW_8W4C, NHWC_NATIVE, QXRT_ELEMENT_INT8, kSmall, 1);
}
void BM_Convert_8W4CToNative(benchmark::State& s) {
  Convert(s, NHWC_NATIVE, NHCW_8W4C, QXRT_ELEMENT_INT8, kSmall, 1);
}
// Interleaves a 1080x1920 three-channel uint8 image, 6,220,800 bytes in all. When OpenCV is
// present, cv::merge over three planes gives the comparison figure.
void BM_Convert_NchwToNhwcImage(benchmark::State& s) {
  Convert(s, NHWC_NATIVE, NCHW_NATIVE, QXRT_ELEMENT_UINT8, {1, 1080, 1920, 3}, 1);
}
#ifdef QXRT_BENCH_HAVE_OPENCV
// Only the merge is timed; the three constant planes are built before the loop. After the first
// iteration, out keeps its allocation because each merge has the same size and type.
void BM_OpenCvMergeImage(benchmark::State& state) {
  std::vector<cv::Mat> planes;
  for (int i = 0; i < 3; ++i) planes.emplace_back(1080, 1920, CV_8UC1, cv::Scalar(i * 40 + 3));
  cv::Mat out;
  for (auto _ : state) {
    cv::merge(planes, out);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1080 * 1920 * 3);
}
BENCHMARK(BM_OpenCvMergeImage);
#endif

// Widens 250 float32 channels to 256. The reported bytes are the destination size, 3,211,264,
// which matches BM_Memcpy_Padded.
void BM_AddPadding_Feature(benchmark::State& state) {
  const std::vector<uint8_t> src = Filled(56u * 56 * 250 * 4);
  std::vector<uint8_t> dst(56u * 56 * 256 * 4);
  for (auto _ : state) {
    qxrtAddPadding(dst.data(), {1, 56, 56, 256}, src.data(), {1, 56, 56, 250},
                   QXRT_ELEMENT_FLOAT32);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(dst.size()));
}
// Pads a 1080x1920x3 image into 1088x1920x4. The rate counts the 8,355,840 destination bytes.
void BM_AddPadding_Image(benchmark::State& state) {
  const std::vector<uint8_t> src = Filled(1080u * 1920 * 3);
  std::vector<uint8_t> dst(1088u * 1920 * 4);
  for (auto _ : state) {
    qxrtAddPadding(dst.data(), {1, 1088, 1920, 4}, src.data(), {1, 1080, 1920, 3},
                   QXRT_ELEMENT_UINT8);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(dst.size()));
}
void BM_Memcpy_Padded(benchmark::State& s) { Memcpy(s, 56u * 56 * 256 * 4); }

// 802,816 elements with channels innermost, so the channel of element i is i % 256.
constexpr size_t kQuantCount = 56u * 56 * 256;
std::vector<float> Scales() {
  std::vector<float> k(256);
  // Channel scales step from 0.05 up to 0.305.
  for (int i = 0; i < 256; ++i) k[i] = 0.05f + 0.001f * i;
  return k;
}
std::vector<float> Floats() {
  std::vector<float> x(kQuantCount);
  // Values cycle through 511 steps, from -255*0.037 = -9.435 up to +9.435.
  for (size_t i = 0; i < kQuantCount; ++i) x[i] = float(int(i % 511) - 255) * 0.037f;
  return x;
}

void BM_QuantizeByScale_Int8(benchmark::State& state) {
  const std::vector<float> x = Floats(), k = Scales();
  std::vector<int8_t> q(kQuantCount);
  for (auto _ : state) {
    qxrtQuantizeByScale(q.data(), QXRT_ELEMENT_INT8, {1, 56, 56, 256}, k.data(), x.data());
    benchmark::ClobberMemory();
  }
  // Counts elements rather than bytes, since the input and output element sizes differ.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kQuantCount));
}
// The scalar reference rounds halves upward with floor(x/k + 0.5), then clamps before the cast.
// For example, x = -9.435 with k = 0.05 gives floor(-188.2) = -189, which clamps to -128.
void BM_ScalarQuantizeByScale_Int8(benchmark::State& state) {
  const std::vector<float> x = Floats(), k = Scales();
  std::vector<int8_t> q(kQuantCount);
  for (auto _ : state) {
    for (size_t i = 0; i < kQuantCount; ++i) {
      const float f = std::floor(x[i] / k[i % 256] + 0.5f);
      q[i] = int8_t(f < -128.0f ? -128.0f : f > 127.0f ? 127.0f : f);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kQuantCount));
}
void BM_UnquantizeByScale_Int8(benchmark::State& state) {
  const std::vector<float> k = Scales();
  std::vector<int8_t> q(kQuantCount);
  // Keeps the low 8 bits of i*7, so the int8 codes vary across the tensor.
  for (size_t i = 0; i < kQuantCount; ++i) q[i] = int8_t(i * 7);
  std::vector<float> out(kQuantCount);
  for (auto _ : state) {
    qxrtUnquantizeByScale(out.data(), QXRT_ELEMENT_INT8, {1, 56, 56, 256}, k.data(), q.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kQuantCount));
}
void BM_ScalarUnquantizeByScale_Int8(benchmark::State& state) {
  const std::vector<float> k = Scales();
  std::vector<int8_t> q(kQuantCount);
  for (size_t i = 0; i < kQuantCount; ++i) q[i] = int8_t(i * 7);
  std::vector<float> out(kQuantCount);
  for (auto _ : state) {
    // The scalar reference multiplies each code by the scale of its channel, i % 256.
    for (size_t i = 0; i < kQuantCount; ++i) out[i] = float(q[i]) * k[i % 256];
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kQuantCount));
}

}  // namespace

// Each memcpy reference is registered just before the operations it is measured against.
BENCHMARK(BM_Memcpy_Feature);
BENCHMARK(BM_Convert_NativeTo4H4W8C4PEN);
BENCHMARK(BM_Convert_4H4W8C4PENToNative);
BENCHMARK(BM_Memcpy_Resizer);
BENCHMARK(BM_Convert_NativeTo2H32W4C);
BENCHMARK(BM_Convert_2H32W4CToNative);
BENCHMARK(BM_Memcpy_Small);
BENCHMARK(BM_Convert_32CToNative);
BENCHMARK(BM_Memcpy_Int8Feature);
BENCHMARK(BM_Convert_NativeTo8W4C);
BENCHMARK(BM_Convert_8W4CToNative);
BENCHMARK(BM_Convert_NchwToNhwcImage);
BENCHMARK(BM_Memcpy_Padded);
BENCHMARK(BM_AddPadding_Feature);
BENCHMARK(BM_AddPadding_Image);
BENCHMARK(BM_QuantizeByScale_Int8);
BENCHMARK(BM_ScalarQuantizeByScale_Int8);
BENCHMARK(BM_UnquantizeByScale_Int8);
BENCHMARK(BM_ScalarUnquantizeByScale_Int8);
