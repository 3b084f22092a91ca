// One 1920 x 1080 frame through the image padders, row converters and
// readers, each beside a plain copy of its result bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "util/tensor_util.h"

namespace {

constexpr int kH = 1080;
constexpr int kW = 1920;

std::vector<uint8_t> Frame(size_t bytes) {
  std::vector<uint8_t> f(bytes);
  for (size_t i = 0; i < bytes; ++i) f[i] = static_cast<uint8_t>(i * 131 + 7);
  return f;
}

qxDNNTensor GrayTensor(void* data, int type, int width = kW) {
  qxDNNTensor t = {};
  t.sysMem[0].virtAddr = data;
  t.properties.tensorLayout = QX_DNN_LAYOUT_NHWC;
  t.properties.tensorType = type;
  const int dims[4] = {1, kH, width, 1};
  for (int i = 0; i < 4; ++i) {
    t.properties.validShape.dimensions[i] = dims[i];
    t.properties.alignedShape.dimensions[i] = dims[i];
  }
  return t;
}

void Memcpy(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> src = Frame(bytes), dst(bytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(Memcpy)->Arg(kH* kW)->Arg(kH* kW * 3 / 2)->Arg(kH* kW * 3)->Arg(kH* kW * 4);

// Each padder allocates its result block and the loop frees it again. The
// stand-in keeps a freed block and hands it back for the next request of the
// same size without filling it again (only fresh blocks get its poison
// fill), so after one untimed call the loop times the padder's copy alone,
// as on a board whose driver pools its blocks.
// A width of kW needs no padding (one copy of the image); a width of
// kW - 8 is padded to the same pitch, one copy per row into a result of the
// same bytes as the unpadded one.
template <int Type, int Width = kW>
void PadGray(benchmark::State& state) {
  std::vector<uint8_t> src = Frame(Type == QX_DNN_IMG_TYPE_Y ? kH * Width : kH * Width * 3 / 2);
  auto pad = [&src](qxSysMem* mem) {
    qxDNNTensor t = GrayTensor(src.data(), Type, Width);
    return Type == QX_DNN_IMG_TYPE_Y ? vanto::dnn::TensorPaddingForY(&t, mem)
                                     : vanto::dnn::TensorPaddingForNV12(&t, mem);
  };
  qxSysMem mem = {};
  if (pad(&mem) == 0) qxSysFreeMem(&mem);
  for (auto _ : state) {
    if (pad(&mem) != 0) state.SkipWithError("padding failed");
    qxSysFreeMem(&mem);
  }
}
BENCHMARK(PadGray<QX_DNN_IMG_TYPE_Y>)->Name("TensorPaddingForY");
BENCHMARK(PadGray<QX_DNN_IMG_TYPE_NV12>)->Name("TensorPaddingForNV12");
BENCHMARK(PadGray<QX_DNN_IMG_TYPE_Y, kW - 8>)->Name("TensorPaddingForY/padded");
BENCHMARK(PadGray<QX_DNN_IMG_TYPE_NV12, kW - 8>)->Name("TensorPaddingForNV12/padded");

// The three-channel converters of each chip form, 1920 x 1080 to 1920 x 1080.
enum Form { kQ5Interleaved, kQ6Planar, kR31Packed, kR31Planar };

void Convert(benchmark::State& state) {
  const auto form = static_cast<Form>(state.range(0));
  std::vector<uint8_t> src = Frame(static_cast<size_t>(kH) * kW * 3);
  std::vector<int8_t> dst(static_cast<size_t>(kH) * kW * 4);
  const uint8_t* p = src.data();
  const size_t plane = static_cast<size_t>(kH) * kW;
  for (auto _ : state) {
    switch (form) {
      case kQ5Interleaved:
        vanto::dnn::ConvertPackedTo8p4cs1WithStride(p, dst.data(), kH, kW, kH, kW, 128);
        break;
      case kQ6Planar:
        vanto::dnn::PlanarWithStride(p, p + plane, p + 2 * plane, dst.data(), kH, kW, kH, kW, 128);
        break;
      case kR31Packed:
        vanto::dnn::PackedWithStride(p, dst.data(), kH, kW, kH, kW, 128);
        break;
      case kR31Planar:
        vanto::dnn::ConvertPackedToPlanarWithStride(p, dst.data(), kH, kW, kH, kW, 128);
        break;
    }
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(Convert)->Arg(kQ5Interleaved)->Arg(kQ6Planar)->Arg(kR31Packed)->Arg(kR31Planar);

// ReFormatImage on the configured chip (OPU_STANDIN_CHIP, R31 by default).
void Reformat(benchmark::State& state) {
  const int type = static_cast<int>(state.range(0));
  std::vector<uint8_t> src = Frame(static_cast<size_t>(kH) * kW * 4 + 4096);
  qxSysMem out = {};
  if (qxSysAllocCachedMem(&out, static_cast<uint32_t>(kH) * kW * 3) != 0) {
    state.SkipWithError("no output block");
    return;
  }
  qxDNNTensor t = GrayTensor(out.virtAddr, type);
  t.sysMem[0] = out;
  for (auto _ : state) {
    if (vanto::dnn::ReFormatImage(src.data(), kH, kW, kH, kW, &t, true) < 0) {
      state.SkipWithError("reformat failed");
    }
    benchmark::DoNotOptimize(out.virtAddr);
  }
  qxSysFreeMem(&out);
}
BENCHMARK(Reformat)->Arg(QX_DNN_IMG_TYPE_BGR)->Arg(QX_DNN_IMG_TYPE_NV12);

}  // namespace
