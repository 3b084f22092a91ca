// Reading a run instance's features back into CPU memory: raw bytes, native
// NHWC with or without padding, int32 or float32, and the rebuild of inputs
// fed from memory, the pyramid or the resizer.
#include <string.h>

#include "core/config.h"
#include "core/memory.h"
#include "core/report.h"
#include "layout/layout.h"
#include "qxm/format.h"
#include "qxm/load.h"
#include "qxm/tables.h"
#include "ri/readback_rows.h"
#include "ri/ri_config.h"
#include "ri/ri_query.h"
#include "ri/ri_record.h"
#include "ri/ri_run.h"

namespace {

using qxrt::HostBuffer;

constexpr uint32_t kRleS = 1u << 5, kRleR = 1u << 6, kRleMerged = 1u << 8;
constexpr uint32_t kFilterOperator = 8;

// Facts of one feature that every read-back step needs.
struct FeatureFacts {
  const uint8_t* record = nullptr;
  qxrt_element_type_t type = QXRT_ELEMENT_UNKNOWN;
  qxrt_layout_type_t layout = static_cast<qxrt_layout_type_t>(0);
  uint32_t flags = 0;
  uint32_t aligned_size = 0;  // A, bytes of one batch element
  uint32_t valid_size = 0;    // V
  uint32_t es = 0;            // element size
  qxrt_dims_t aligned = {}, valid = {};
};

enumqxrtError GetFacts(FeatureFacts* f, qxrt_feature_handle_t feature) {
  QXRT_RETURN_IF_ERROR(qxrt::GetFeatureRecord(&f->record, feature));
  f->type =
      static_cast<qxrt_element_type_t>(QXRT_READ(f->record, qxrt_feature_info_t, element_type));
  f->layout = static_cast<qxrt_layout_type_t>(QXRT_READ(f->record, qxrt_feature_info_t, layout));
  f->flags = QXRT_READ(f->record, qxrt_feature_info_t, flags);
  QXRT_RETURN_IF_ERROR(qxrtGetFeatureAlignedTotalByteSize(&f->aligned_size, feature));
  QXRT_RETURN_IF_ERROR(qxrtGetFeatureValidTotalByteSize(&f->valid_size, feature));
  QXRT_RETURN_IF_ERROR(qxrtGetElementSize(&f->es, f->type));
  f->aligned = {static_cast<int32_t>(qxrt::AlignedDim(f->record, 0)),
                static_cast<int32_t>(qxrt::AlignedDim(f->record, 1)),
                static_cast<int32_t>(qxrt::AlignedDim(f->record, 2)),
                static_cast<int32_t>(qxrt::AlignedDim(f->record, 3))};
  f->valid = {static_cast<int32_t>(qxrt::ValidDim(f->record, 0)),
              static_cast<int32_t>(qxrt::ValidDim(f->record, 1)),
              static_cast<int32_t>(qxrt::ValidDim(f->record, 2)),
              static_cast<int32_t>(qxrt::ValidDim(f->record, 3))};
  return qxrtSuccess;
}

// Bytes of one batch item of a memory-fed input, as the conversions read the
// items back to back: one entry of the feature (extra bytes and aligned
// H x W x C elements, qxrtInternalGetFeatureEntryBytes). The stored size A
// is N such items rounded up to 16, so A / N is no item size in general.
// Sub-byte elements have no byte count per item: A / N, which N must divide.
// False when the items do not fit in A.
bool DdrItemBytes(const FeatureFacts& f, uint64_t* item) {
  const uint64_t n = static_cast<uint64_t>(f.aligned.n);
  if (n == 0) return false;
  if (f.es == 0) {
    *item = f.aligned_size / n;
    return f.aligned_size % n == 0;
  }
  uint32_t bytes = 0;
  if (!qxrtInternalGetFeatureEntryBytes(&bytes, f.record, f.es) || bytes > f.aligned_size / n)
    return false;
  *item = bytes;
  return true;
}

// True when the aligned extents (at `es` bytes an element) fit in A bytes and
// the valid ones in V, every extent from 0 to 2^31 - 1 and the products
// taken without overflow; Elements() of either is then exact.
bool SizesCover(const FeatureFacts& f, uint64_t es) {
  uint64_t aligned = 0, valid = 0;
  return qxrt_layout::TensorBytes(f.aligned, es, &aligned) &&
         qxrt_layout::TensorBytes(f.valid, es, &valid) && aligned <= f.aligned_size &&
         valid <= f.valid_size;
}

bool ValidBeyondAligned(const FeatureFacts& f) {
  return f.valid.n > f.aligned.n || f.valid.h > f.aligned.h || f.valid.w > f.aligned.w ||
         f.valid.c > f.aligned.c;
}

uint64_t Elements(qxrt_dims_t d) {
  return static_cast<uint64_t>(d.n) * static_cast<uint64_t>(d.h) * static_cast<uint64_t>(d.w) *
         static_cast<uint64_t>(d.c);
}

// Host buffer of count x size bytes; 7 on overflow or failure.
enumqxrtError HostAlloc(HostBuffer* out, uint64_t count, uint64_t size) {
  if (size != 0 && count > (UINT64_MAX >> 1) / size)
    return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  const uint64_t bytes = count * size;
  void* p = qxrtInternalHookMalloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  out->reset(p);
  return qxrtSuccess;
}

// The quantisation values a conversion applies. Without flag bit 3 there is
// one per valid channel; with it one per valid position along N, the same
// for every element of that batch entry (the value table then holds Nv
// values, which may be fewer than Cv). A feature without values of its kind
// converts with shift 0.
struct QuantValues {
  uint32_t quant = QXRT_QUANTI_NONE;
  bool along_n = false;
  const float* scales = nullptr;    // scale features
  const uint8_t* shifts = nullptr;  // every other feature (zeros when none)
  HostBuffer zeros;
  // One batch entry's values spread over its Cv channels, along N only.
  HostBuffer spread;
};

// The values of `feature`; a table holding fewer values than the conversion
// needs (Nv along N, Cv otherwise) is refused with 12.
enumqxrtError GetQuantValues(QuantValues* q, qxrt_feature_handle_t feature, const FeatureFacts& f) {
  QXRT_RETURN_IF_ERROR(qxrtGetFeatureQuantiType(&q->quant, feature));
  const uint32_t channels = static_cast<uint32_t>(f.valid.c);
  if (q->quant != QXRT_QUANTI_SCALE && q->quant != QXRT_QUANTI_SHIFT) {
    void* p = qxrtInternalHookCalloc(channels == 0 ? 1 : channels, 1);
    if (p == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
    q->zeros.reset(p);
    q->shifts = static_cast<const uint8_t*>(p);
    return qxrtSuccess;
  }
  q->along_n = (f.flags & QXRT_FEATURE_FLAG_QUANT_ALONG_N) != 0;
  const uint32_t needed = q->along_n ? static_cast<uint32_t>(f.valid.n) : channels;
  // Scales come from the loader's table, whose own length counts; shifts
  // lie in the record's block, as many as the record gives.
  uint32_t count = 0;
  if (q->quant == QXRT_QUANTI_SCALE) {
    QXRT_RETURN_IF_ERROR(qxrtInternalGetFeatureScaleTableCount(&count, feature));
    QXRT_RETURN_IF_ERROR(qxrtGetFeatureScaleValues(&q->scales, feature));
  } else {
    QXRT_RETURN_IF_ERROR(qxrtGetFeatureShiftValueNumber(&count, feature));
    QXRT_RETURN_IF_ERROR(qxrtGetFeatureShiftValues(&q->shifts, feature));
  }
  const bool missing = q->quant == QXRT_QUANTI_SCALE ? q->scales == nullptr : q->shifts == nullptr;
  if (count < needed || (needed != 0 && missing)) {
    const char* name = "";
    qxrtGetFeatureName(&name, feature);
    QXRT_LOG_ERROR("feature %s has %u quantisation values, %u needed\n", name, count, needed);
    return QXRT_REPORT(qxrtErrorIllegalQXM);
  }
  if (q->along_n)
    QXRT_RETURN_IF_ERROR(HostAlloc(&q->spread, channels, q->scales != nullptr ? 4 : 1));
  return qxrtSuccess;
}

// The parameters of batch entry n: the per-channel table, or along N value n
// repeated over the channels.
const void* ParamsOf(QuantValues* q, uint32_t n, uint32_t channels) {
  if (!q->along_n) {
    return q->scales != nullptr ? static_cast<const void*>(q->scales) : q->shifts;
  }
  if (q->scales != nullptr) {
    float* to = static_cast<float*>(q->spread.get());
    for (uint32_t c = 0; c < channels; ++c) to[c] = q->scales[n];
    return to;
  }
  memset(q->spread.get(), q->shifts[n], channels);
  return q->spread.get();
}

// How one batch element splits into conversion calls: one call per batch
// entry along N (`parts` of them, each `part` with `part_count` elements),
// else one call over the whole element.
struct CallParts {
  qxrt_dims_t part = {};
  uint64_t part_count = 0;
  uint32_t parts = 1;
  uint32_t channels = 0;
};

CallParts SplitCalls(const QuantValues& q, qxrt_dims_t valid) {
  CallParts c;
  c.parts = q.along_n ? static_cast<uint32_t>(valid.n) : 1;
  c.channels = static_cast<uint32_t>(valid.c);
  if (q.along_n) valid.n = 1;
  c.part = valid;
  c.part_count = Elements(valid);
  return c;
}

qxrt_dimension_t AsDimension(qxrt_dims_t d) {
  return {static_cast<uint32_t>(d.n), static_cast<uint32_t>(d.h), static_cast<uint32_t>(d.w),
          static_cast<uint32_t>(d.c)};
}

// Kind 3 from the compacted valid buffer (elements V bytes apart).
enumqxrtError ToInt32(HostBuffer* out, const uint8_t* valid, uint32_t b_count,
                      const FeatureFacts& f, qxrt_feature_handle_t feature) {
  const uint64_t per = Elements(f.valid);
  QXRT_RETURN_IF_ERROR(HostAlloc(out, per * b_count, 4));
  int32_t* dst = static_cast<int32_t*>(out->get());
  auto widen = [&](auto tag) {
    using T = decltype(tag);
    for (uint32_t b = 0; b < b_count; ++b) {
      const uint8_t* src = valid + static_cast<uint64_t>(b) * f.valid_size;
      for (uint64_t k = 0; k < per; ++k)
        dst[b * per + k] = qxrt::Load<T>(src, static_cast<int64_t>(k * sizeof(T)));
    }
    return qxrtSuccess;
  };
  switch (f.type) {
    case QXRT_ELEMENT_INT8:
      return widen(int8_t{});
    case QXRT_ELEMENT_INT16:
      return widen(int16_t{});
    case QXRT_ELEMENT_INT32:
      return widen(int32_t{});
    case QXRT_ELEMENT_FLOAT32: {
      QuantValues q;
      QXRT_RETURN_IF_ERROR(GetQuantValues(&q, feature, f));
      const CallParts c = SplitCalls(q, f.valid);
      HostBuffer aligned_floats;
      for (uint32_t b = 0; b < b_count; ++b) {
        const float* src =
            reinterpret_cast<const float*>(valid + static_cast<uint64_t>(b) * f.valid_size);
        // The compacted buffer keeps float alignment only when V is a multiple of 4.
        if (reinterpret_cast<uintptr_t>(src) % alignof(float) != 0) {
          if (aligned_floats.get() == nullptr)
            QXRT_RETURN_IF_ERROR(HostAlloc(&aligned_floats, per, 4));
          memcpy(aligned_floats.get(), src, per * 4);
          src = static_cast<const float*>(aligned_floats.get());
        }
        for (uint32_t n = 0; n < c.parts; ++n) {
          const void* params = ParamsOf(&q, n, c.channels);
          int32_t* to = dst + b * per + n * c.part_count;
          const float* from = src + n * c.part_count;
          const enumqxrtError status =
              q.scales != nullptr ? qxrtQuantizeByScale(to, QXRT_ELEMENT_INT32, AsDimension(c.part),
                                                        static_cast<const float*>(params), from)
                                  : qxrtQuantize(to, QXRT_ELEMENT_INT32, AsDimension(c.part),
                                                 static_cast<const uint8_t*>(params), from);
          if (status != qxrtSuccess) {
            QXRT_LOG_ERROR("error on quantize.\n");
            return status;
          }
        }
      }
      return qxrtSuccess;
    }
    default:
      return QXRT_REPORT(qxrtErrorIllegalElementType);
  }
}

// Kind 4 from the compacted valid buffer: one conversion call per batch
// element, or per batch entry when the values run along N.
enumqxrtError ToFloat32(HostBuffer* out, const uint8_t* valid, uint32_t b_count,
                        const FeatureFacts& f, qxrt_feature_handle_t feature) {
  const uint64_t per = Elements(f.valid);
  QXRT_RETURN_IF_ERROR(HostAlloc(out, per * b_count, 4));
  float* dst = static_cast<float*>(out->get());
  QuantValues q;
  QXRT_RETURN_IF_ERROR(GetQuantValues(&q, feature, f));
  const CallParts c = SplitCalls(q, f.valid);
  for (uint32_t b = 0; b < b_count; ++b) {
    const uint8_t* src = valid + static_cast<uint64_t>(b) * f.valid_size;
    for (uint32_t n = 0; n < c.parts; ++n) {
      const void* params = ParamsOf(&q, n, c.channels);
      float* to = dst + b * per + n * c.part_count;
      const uint8_t* from = src + n * c.part_count * f.es;
      if (q.scales != nullptr) {
        QXRT_RETURN_IF_ERROR(qxrtUnquantizeByScale(to, f.type, AsDimension(c.part),
                                                   static_cast<const float*>(params), from));
      } else {
        QXRT_RETURN_IF_ERROR(qxrtUnquantize(to, f.type, AsDimension(c.part),
                                            static_cast<const uint8_t*>(params), from));
      }
    }
  }
  return qxrtSuccess;
}

// True when every pixel row (n, h) of the feature's layout is one stretch of
// Wa x Ca elements at its native place, (n x Ha + h) x Wa x Ca elements in,
// so that a run of rows converts as a tensor of its own: N and H outermost
// in the block order, blocks of one along both, no mirrored rows, and W and
// C whole blocks.
bool RowsStandAlone(const FeatureFacts& f) {
  using namespace qxrt_layout;
  if (static_cast<uint32_t>(f.layout) >= LAYOUT_NUM) return false;
  const qxrt_layout_info_t& row = qxrt_layout_table[f.layout];
  if (row.order >= QXRT_ORDER_NUM || kOrderDims[row.order][0] != kN ||
      kOrderDims[row.order][1] != kH)
    return false;
  if (row.zigzag_dim != kNoZigzag || row.zigzag_by_dim != kNoZigzag) return false;
  if (EffectiveBlock(row, kN) != 1 || EffectiveBlock(row, kH) != 1) return false;
  return f.aligned.w % EffectiveBlock(row, kW) == 0 && f.aligned.c % EffectiveBlock(row, kC) == 0;
}

// Kinds the row path produces: 2 (elements kept) and 4 from the integer
// codes of up to 32 bits, for an unencoded feature without a header whose
// valid extents lie inside the aligned ones.
bool RowPathApplies(const FeatureFacts& f, uint64_t header, uint32_t data_kind) {
  if ((f.flags & QXRT_FEATURE_FLAG_RLE_MASK) != 0 || header != 0) return false;
  const qxrt_dims_t& v = f.valid;
  const qxrt_dims_t& a = f.aligned;
  if (v.n <= 0 || v.h <= 0 || v.w <= 0 || v.c <= 0 || v.n > a.n || v.h > a.h || v.w > a.w ||
      v.c > a.c)
    return false;
  // Kind 2 (and kind 4 of float32, which is kind 2) returns the elements V
  // bytes apart; the row path writes them densely.
  const bool copies = data_kind == QXRT_FEATURE_DATA_NATIVE_VALID ||
                      (data_kind == QXRT_FEATURE_DATA_FLOAT32 && f.type == QXRT_ELEMENT_FLOAT32);
  if (copies) {
    if (f.valid_size != Elements(v) * f.es) return false;
  } else if (data_kind == QXRT_FEATURE_DATA_FLOAT32) {
    switch (f.type) {
      case QXRT_ELEMENT_INT8:
      case QXRT_ELEMENT_UINT8:
      case QXRT_ELEMENT_INT16:
      case QXRT_ELEMENT_UINT16:
      case QXRT_ELEMENT_INT32:
      case QXRT_ELEMENT_UINT32:
        break;
      default:
        return false;
    }
  } else {
    return false;
  }
  return RowsStandAlone(f);
}

// out[c] = code[c] x factor[c] for the `count` channels of one pixel.
using WidenFn = void (*)(float*, const uint8_t*, const float*, uint32_t);

WidenFn WidenFor(qxrt_element_type_t type) {
  switch (type) {
    case QXRT_ELEMENT_INT8:
      return &qxrt::WidenByFactors<int8_t>;
    case QXRT_ELEMENT_UINT8:
      return &qxrt::WidenByFactors<uint8_t>;
    case QXRT_ELEMENT_INT16:
      return &qxrt::WidenByFactors<int16_t>;
    case QXRT_ELEMENT_UINT16:
      return &qxrt::WidenByFactors<uint16_t>;
    case QXRT_ELEMENT_INT32:
      return &qxrt::WidenByFactors<int32_t>;
    case QXRT_ELEMENT_UINT32:
      return &qxrt::WidenByFactors<uint32_t>;
    default:
      return nullptr;
  }
}

// Rows converted together fill about this many bytes of scratch, which
// stays in the first-level cache while its pixels are written out.
constexpr uint64_t kRowScratchBytes = 32 << 10;

// Pixels unquantised per kernel call when a row's pixels lie back to back:
// at least this many codes, the factors repeated over them.
constexpr uint32_t kGroupCodes = 64;

uint32_t PixelsPerGroup(uint32_t channels) {
  return channels >= kGroupCodes ? 1 : (kGroupCodes + channels - 1) / channels;
}

// The factors of kind 4 on the row path: `group` holds PixelsPerGroup(Cv)
// pixels of per-channel factors; with `per_n` (Nv values, the values along
// N) ReadRows fills it with value n before the rows of batch entry n.
struct RowFactors {
  float* group = nullptr;
  const float* per_n = nullptr;
};

// Kinds 2 and 4 in one pass over the raw data and one over the result: a
// few rows at a time are brought to native form in a small scratch (read in
// place when the layout is native already), and the valid pixels of each row
// go straight to their place in the result, copied, or multiplied by the
// factors when `factors` is given.
enumqxrtError ReadRows(HostBuffer* out, const uint8_t* raw, uint32_t b_count, const FeatureFacts& f,
                       const RowFactors* factors) {
  const qxrt_dims_t& a = f.aligned;
  const qxrt_dims_t& v = f.valid;
  const uint64_t es = f.es;
  const uint64_t pixel_bytes = static_cast<uint64_t>(a.c) * es;
  const uint64_t row_bytes = static_cast<uint64_t>(a.w) * pixel_bytes;
  const uint64_t out_es = factors != nullptr ? sizeof(float) : es;
  const uint64_t out_pixel = static_cast<uint64_t>(v.c) * out_es;
  const uint64_t out_row = static_cast<uint64_t>(v.w) * out_pixel;
  QXRT_RETURN_IF_ERROR(HostAlloc(out, Elements(v) * b_count, out_es));
  const bool big_endian = (f.flags & QXRT_FEATURE_FLAG_BIG_ENDIAN) != 0;
  const bool in_place = f.layout == NHWC_NATIVE && !(big_endian && es > 1);
  const uint64_t chunk_cap = row_bytes >= kRowScratchBytes ? 1 : kRowScratchBytes / row_bytes;
  const int32_t chunk = static_cast<int32_t>(chunk_cap < uint64_t(v.h) ? chunk_cap : v.h);
  HostBuffer scratch;
  if (!in_place) QXRT_RETURN_IF_ERROR(HostAlloc(&scratch, static_cast<uint64_t>(chunk), row_bytes));
  const WidenFn widen = factors != nullptr ? WidenFor(f.type) : nullptr;
  float* const group_factors = factors != nullptr ? factors->group : nullptr;
  const uint32_t channels = static_cast<uint32_t>(v.c);
  // Pixels of a row lie back to back on both sides when no channels are
  // dropped: a copied row is then one copy.
  const bool dense = v.c == a.c;
  const uint32_t group = PixelsPerGroup(channels) * channels;
  uint8_t* to = static_cast<uint8_t*>(out->get());
  for (uint32_t b = 0; b < b_count; ++b) {
    const uint8_t* item = raw + static_cast<uint64_t>(b) * f.aligned_size;
    for (int32_t n = 0; n < v.n; ++n) {
      if (factors != nullptr && factors->per_n != nullptr) {
        const float value = factors->per_n[n];
        for (uint32_t k = 0; k < group; ++k) group_factors[k] = value;
      }
      for (int32_t h0 = 0; h0 < v.h; h0 += chunk) {
        const int32_t rows = v.h - h0 < chunk ? v.h - h0 : chunk;
        const uint8_t* src = item + (static_cast<uint64_t>(n) * a.h + h0) * row_bytes;
        if (!in_place) {
          const qxrt_dims_t part = {1, rows, a.w, a.c};
          QXRT_RETURN_IF_ERROR(qxrtConvertLayout(scratch.get(), NHWC_NATIVE, src, f.layout, f.type,
                                                 part, big_endian));
          src = static_cast<const uint8_t*>(scratch.get());
        }
        for (int32_t r = 0; r < rows; ++r, src += row_bytes, to += out_row) {
          if (widen != nullptr && dense) {
            float* codes = reinterpret_cast<float*>(to);
            const uint32_t total = static_cast<uint32_t>(v.w) * channels;
            for (uint32_t at = 0; at < total; at += group)
              widen(codes + at, src + at * es, group_factors,
                    total - at < group ? total - at : group);
          } else if (widen != nullptr) {
            float* pixel = reinterpret_cast<float*>(to);
            for (int32_t w = 0; w < v.w; ++w, pixel += channels)
              widen(pixel, src + w * pixel_bytes, group_factors, channels);
          } else if (dense) {
            memcpy(to, src, out_row);
          } else {
            for (int32_t w = 0; w < v.w; ++w)
              memcpy(to + w * out_pixel, src + w * pixel_bytes, out_pixel);
          }
        }
      }
    }
  }
  return qxrtSuccess;
}

// Kind 4 through the row path, when the parameters allow it: factors 2^-s
// for shifts of at most 31 (beyond, a scalar power is taken) or the scales,
// per channel or per batch entry along N. Sets *done when the result was
// produced.
enumqxrtError RowsToFloat32(HostBuffer* out, bool* done, const uint8_t* raw, uint32_t b_count,
                            const FeatureFacts& f, qxrt_feature_handle_t feature) {
  *done = false;
  const uint32_t channels = static_cast<uint32_t>(f.valid.c);
  QuantValues q;
  QXRT_RETURN_IF_ERROR(GetQuantValues(&q, feature, f));
  const uint32_t pixels = PixelsPerGroup(channels);
  HostBuffer group, per_n;
  QXRT_RETURN_IF_ERROR(HostAlloc(&group, uint64_t{pixels} * channels, sizeof(float)));
  RowFactors factors;
  factors.group = static_cast<float*>(group.get());
  // The values as factors: Nv of them along N, else Cv (the first pixel of
  // the group, repeated over the others below).
  const uint32_t count = q.along_n ? static_cast<uint32_t>(f.valid.n) : channels;
  float* factor = factors.group;
  if (q.along_n) {
    if (q.scales != nullptr) {
      factors.per_n = q.scales;
    } else {
      QXRT_RETURN_IF_ERROR(HostAlloc(&per_n, count, sizeof(float)));
      factor = static_cast<float*>(per_n.get());
      factors.per_n = factor;
    }
  }
  if (q.scales == nullptr || !q.along_n) {
    for (uint32_t k = 0; k < count; ++k) {
      if (q.scales != nullptr) {
        factor[k] = q.scales[k];
      } else if (q.shifts[k] > 31) {
        return qxrtSuccess;
      } else {
        factor[k] = 1.0f / static_cast<float>(uint32_t{1} << q.shifts[k]);
      }
    }
  }
  if (!q.along_n) {
    for (uint32_t k = 1; k < pixels; ++k)
      memcpy(factors.group + k * channels, factors.group, channels * sizeof(float));
  }
  QXRT_RETURN_IF_ERROR(ReadRows(out, raw, b_count, f, &factors));
  *done = true;
  return qxrtSuccess;
}

// Copies the feature's device bytes (B blocks of A) into cpu.
enumqxrtError CopyBlocks(uint8_t* cpu, uint64_t device, uint32_t b_count, const FeatureFacts& f,
                         bool per_block) {
  const uint64_t a = f.aligned_size;
  if (!per_block) {
    QXRT_RETURN_IF_ERROR(qxrtInternalCopyOpuToCpu(cpu, reinterpret_cast<void*>(device),
                                                  static_cast<uint32_t>(a * b_count)));
    return qxrtSuccess;
  }
  const bool stream = (f.flags & kRleS) != 0 && f.aligned.n == 1;
  for (uint32_t b = 0; b < b_count; ++b) {
    uint8_t* to = cpu + b * a;
    const void* from = reinterpret_cast<const void*>(device + b * a);
    uint64_t bytes = a;
    if (stream) {
      if (a < 16) return QXRT_REPORT(qxrtErrorInvalidRle);
      QXRT_RETURN_IF_ERROR(qxrtInternalCopyOpuToCpu(to, from, 16));
      const uint64_t pairs = qxrt::Load<uint32_t>(to, 0);
      if (pairs == 0) return QXRT_REPORT(qxrtErrorInvalidRle);
      const uint64_t payload = pairs * f.es * 2;
      if (16 + payload > a) return QXRT_REPORT(qxrtErrorInvalidRle);
      bytes = ((payload + 15) & ~uint64_t{15}) + 16;
      if (bytes > a) bytes = a;
    }
    QXRT_RETURN_IF_ERROR(qxrtInternalCopyOpuToCpu(to, from, static_cast<uint32_t>(bytes)));
  }
  return qxrtSuccess;
}

}  // namespace

extern "C" {

enumqxrtError qxrtInternalRiFeatureDataSize(uint64_t* size, uint32_t batch_count,
                                            qxrt_feature_handle_t feature, uint32_t data_kind) {
  if (size == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  uint32_t per_batch = 0;
  switch (data_kind) {
    case QXRT_FEATURE_DATA_RAW:
    case QXRT_FEATURE_DATA_NATIVE_ALIGNED:
      QXRT_RETURN_IF_ERROR(qxrtGetFeatureAlignedTotalByteSize(&per_batch, feature));
      break;
    case QXRT_FEATURE_DATA_NATIVE_VALID:
      QXRT_RETURN_IF_ERROR(qxrtGetFeatureValidTotalByteSize(&per_batch, feature));
      break;
    case QXRT_FEATURE_DATA_INT32:
    case QXRT_FEATURE_DATA_FLOAT32: {
      qxrt_dimension_t valid = {};
      QXRT_RETURN_IF_ERROR(qxrtGetFeatureValidDimension(&valid, feature));
      using u128 = unsigned __int128;
      const u128 bytes = u128{uint64_t{valid.n} * valid.h} * (uint64_t{valid.w} * valid.c);
      if (bytes != 0 && bytes > u128{UINT64_MAX} / 4 / (batch_count == 0 ? 1 : batch_count)) {
        return QXRT_REPORT(qxrtErrorNumericOverflow);
      }
      *size = static_cast<uint64_t>(bytes) * 4 * batch_count;
      return qxrtSuccess;
    }
    default:
      return QXRT_REPORT(qxrtErrorInvalidDataWork);
  }
  *size = uint64_t{per_batch} * batch_count;
  return qxrtSuccess;
}

enumqxrtError qxrtInternalGetFeatureDataFromRawCpuPtr(void** data, uint32_t batch_count,
                                                      const void* raw,
                                                      qxrt_feature_handle_t feature,
                                                      uint32_t data_kind) {
  if (data == nullptr || raw == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  if (data_kind < QXRT_FEATURE_DATA_NATIVE_ALIGNED || data_kind > QXRT_FEATURE_DATA_FLOAT32)
    return QXRT_REPORT(qxrtErrorInvalidDataWork);
  FeatureFacts f;
  QXRT_RETURN_IF_ERROR(GetFacts(&f, feature));
  // The conversions address whole bytes: sub-byte elements have no size.
  if (f.es == 0) {
    QXRT_LOG_ERROR("feature elements of less than a byte cannot be converted\n");
    return QXRT_REPORT(qxrtErrorIllegalElementType);
  }
  const uint64_t a = f.aligned_size;
  if (!SizesCover(f, f.es)) {
    QXRT_LOG_ERROR("feature sizes do not cover its dimensions\n");
    return QXRT_REPORT(qxrtErrorIllegalQXM);
  }
  const bool big_endian = (f.flags & QXRT_FEATURE_FLAG_BIG_ENDIAN) != 0;
  const uint8_t* source = static_cast<const uint8_t*>(raw);
  HostBuffer decoded;
  if ((f.flags & QXRT_FEATURE_FLAG_RLE_MASK) != 0) {
    QXRT_RETURN_IF_ERROR(HostAlloc(&decoded, batch_count, a));
    memset(decoded.get(), 0, static_cast<uint64_t>(batch_count) * a);
    for (uint32_t b = 0; b < batch_count; ++b) {
      uint8_t* to = static_cast<uint8_t*>(decoded.get()) + b * a;
      const uint8_t* from = source + b * a;
      if ((f.flags & kRleR) != 0) {
        QXRT_RETURN_IF_ERROR(qxrtInternalDecodeRlePerRow(to, from, a, f.aligned, f.es));
      } else if ((f.flags & kRleMerged) != 0) {
        const int64_t width = int64_t{f.valid.h} * f.aligned.w;
        if (width < 0 || width > INT32_MAX) return QXRT_REPORT(qxrtErrorInvalidRle);
        const qxrt_dims_t merged = {f.aligned.n, 1, static_cast<int32_t>(width), f.aligned.c};
        QXRT_RETURN_IF_ERROR(qxrtInternalDecodeRleStream(to, from, a, merged, f.es));
      } else {
        QXRT_RETURN_IF_ERROR(qxrtInternalDecodeRleStream(to, from, a, f.aligned, f.es));
      }
    }
    source = static_cast<const uint8_t*>(decoded.get());
  }
  // A filter element starts with a header of its own, kept as it is; bytes
  // past the converted tensor are kept as well.
  const uint64_t header = QXRT_READ(f.record, qxrt_feature_info_t, operator_type) == kFilterOperator
                              ? QXRT_READ(f.record, qxrt_feature_info_t, extra_per_batch)
                              : 0;
  const uint64_t tensor = Elements(f.aligned) * f.es;
  if (header + tensor > a) {
    QXRT_LOG_ERROR("feature sizes do not cover its dimensions\n");
    return QXRT_REPORT(qxrtErrorIllegalQXM);
  }
  if (RowPathApplies(f, header, data_kind)) {
    HostBuffer rows;
    bool done = true;
    if (data_kind == QXRT_FEATURE_DATA_FLOAT32 && f.type != QXRT_ELEMENT_FLOAT32) {
      QXRT_RETURN_IF_ERROR(RowsToFloat32(&rows, &done, source, batch_count, f, feature));
    } else {
      QXRT_RETURN_IF_ERROR(ReadRows(&rows, source, batch_count, f, nullptr));
    }
    if (done) {
      *data = rows.release();
      return qxrtSuccess;
    }
  }
  HostBuffer native;
  QXRT_RETURN_IF_ERROR(HostAlloc(&native, batch_count, a));
  for (uint32_t b = 0; b < batch_count; ++b) {
    uint8_t* to = static_cast<uint8_t*>(native.get()) + b * a;
    const uint8_t* from = source + b * a;
    memcpy(to, from, header);
    QXRT_RETURN_IF_ERROR(qxrtConvertLayout(to + header, static_cast<qxrt_layout_type_t>(0),
                                           from + header, f.layout, f.type, f.aligned, big_endian));
    memcpy(to + header + tensor, from + header + tensor, a - header - tensor);
  }
  decoded.reset(nullptr);
  if (data_kind == QXRT_FEATURE_DATA_NATIVE_ALIGNED) {
    *data = native.release();
    return qxrtSuccess;
  }
  // Padding is removed element by element. A filter element keeps its
  // header in front of its valid tensor, as padding removed in place behind
  // the header leaves it, and the first V bytes of each element are kept.
  // Valid extents beyond the aligned ones, which removing the padding
  // refuses, are refused before they size the buffers.
  if (ValidBeyondAligned(f)) {
    QXRT_LOG_ERROR("feature valid extents exceed its aligned ones\n");
    return QXRT_REPORT(qxrtErrorInvalidRoi);
  }
  HostBuffer valid;
  QXRT_RETURN_IF_ERROR(HostAlloc(&valid, batch_count, f.valid_size));
  HostBuffer scratch;
  if (header != 0) QXRT_RETURN_IF_ERROR(HostAlloc(&scratch, Elements(f.valid), f.es));
  for (uint32_t b = 0; b < batch_count; ++b) {
    uint8_t* to = static_cast<uint8_t*>(valid.get()) + static_cast<uint64_t>(b) * f.valid_size;
    uint8_t* element = static_cast<uint8_t*>(native.get()) + b * a;
    if (header == 0) {
      QXRT_RETURN_IF_ERROR(qxrtRemovePadding(to, f.valid, element, f.aligned, f.type));
      continue;
    }
    QXRT_RETURN_IF_ERROR(
        qxrtRemovePadding(scratch.get(), f.valid, element + header, f.aligned, f.type));
    memcpy(element + header, scratch.get(), Elements(f.valid) * f.es);
    memcpy(to, element, f.valid_size);
  }
  native.reset(nullptr);
  const uint8_t* compact = static_cast<const uint8_t*>(valid.get());
  HostBuffer result;
  switch (data_kind) {
    case QXRT_FEATURE_DATA_NATIVE_VALID:
      *data = valid.release();
      return qxrtSuccess;
    case QXRT_FEATURE_DATA_INT32:
      if (f.type == QXRT_ELEMENT_INT32 && f.valid_size == Elements(f.valid) * 4) {
        *data = valid.release();
        return qxrtSuccess;
      }
      QXRT_RETURN_IF_ERROR(ToInt32(&result, compact, batch_count, f, feature));
      break;
    default:
      if (f.type == QXRT_ELEMENT_FLOAT32 && f.valid_size == Elements(f.valid) * 4) {
        *data = valid.release();
        return qxrtSuccess;
      }
      QXRT_RETURN_IF_ERROR(ToFloat32(&result, compact, batch_count, f, feature));
      break;
  }
  *data = result.release();
  return qxrtSuccess;
}

enumqxrtError qxrtInternalRiGetFeatureData(void** data, uint32_t ri_id,
                                           qxrt_feature_handle_t feature, uint32_t data_kind,
                                           uint8_t use_pool) {
  if (data == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  qxrt_ri_record_t* ri = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  if (data_kind == QXRT_FEATURE_DATA_OPU_ADDRESS) {
    uint64_t address = 0;
    QXRT_RETURN_IF_ERROR(qxrtRiGetFeatureOpuAddress(&address, ri_id, feature));
    *data = reinterpret_cast<void*>(address);
    return qxrtSuccess;
  }
  if (data_kind > QXRT_FEATURE_DATA_OPU_ADDRESS) return QXRT_REPORT(qxrtErrorInvalidDataWork);
  FeatureFacts f;
  QXRT_RETURN_IF_ERROR(GetFacts(&f, feature));
  if (QXRT_READ(f.record, qxrt_feature_info_t, region_type) == QXRT_REGION_INPUT) {
    QXRT_RETURN_IF_ERROR(
        qxrtInternalRiGetInputFeatureData(data, ri_id, feature, data_kind, use_pool));
    return qxrtSuccess;
  }
  uint64_t device = 0, room = 0;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetFeatureOpuRange(&device, &room, ri_id, feature));
  const uint64_t total = static_cast<uint64_t>(ri->batch_count) * f.aligned_size;
  if (total > UINT32_MAX || total == 0) return QXRT_REPORT(qxrtErrorIllegalQXM);
  if (total > room) return QXRT_REPORT(qxrtErrorInvalidFeatureHandle);  // past the block
  void* cpu = nullptr;
  const bool raw = data_kind == QXRT_FEATURE_DATA_RAW;
  if (raw) {
    cpu = qxrtInternalRawOpuCpuMemAlloc(static_cast<uint32_t>(total), 0);
    if (cpu == nullptr) return QXRT_REPORT(qxrtErrorOPUCPUMemAllocFail);
  } else {
    QXRT_RETURN_IF_ERROR(qxrtInternalGetCpuStagingBuffer(
        &cpu, static_cast<uint32_t>(total), 0, use_pool ? QXRT_POOL_EXACT : QXRT_POOL_NONE,
        reinterpret_cast<void*>(device)));
  }
  auto release = [&] {
    if (raw) {
      qxrtInternalRawOpuCpuMemFree(cpu);
    } else if (cpu != reinterpret_cast<void*>(device)) {
      qxrtInternalOpuCpuMemFree(cpu);
    }
  };
  const bool per_block = raw || (f.flags & (kRleS | kRleR)) != 0;
  if (per_block) {
    const char* name = "";
    qxrtGetFeatureName(&name, feature);
    QXRT_LOG_INFO(4,
                  "cpu alloc {%u} bytes for feature {%s}. addr = %p. data will be copied from opu "
                  "addr: %#lx\n",
                  static_cast<uint32_t>(total), name, cpu, static_cast<unsigned long>(device));
  }
  enumqxrtError status =
      CopyBlocks(static_cast<uint8_t*>(cpu), device, ri->batch_count, f, per_block);
  if (status == qxrtSuccess && raw) {
    *data = cpu;
    return qxrtSuccess;
  }
  if (status == qxrtSuccess)
    status =
        qxrtInternalGetFeatureDataFromRawCpuPtr(data, ri->batch_count, cpu, feature, data_kind);
  release();
  if (status != qxrtSuccess) return QXRT_REPORT(status);
  return qxrtSuccess;
}

enumqxrtError qxrtInternalRiGetInputFeatureData(void** data, uint32_t ri_id,
                                                qxrt_feature_handle_t feature, uint32_t data_kind,
                                                uint8_t use_pool) {
  if (data == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  if (data_kind == QXRT_FEATURE_DATA_OPU_ADDRESS) return QXRT_REPORT(qxrtErrorForDeveloper);
  FeatureFacts f;
  QXRT_RETURN_IF_ERROR(GetFacts(&f, feature));
  if (QXRT_READ(f.record, qxrt_feature_info_t, region_type) != QXRT_REGION_INPUT)
    return QXRT_REPORT(qxrtErrorForDeveloper);
  qxrt_ri_record_t* ri = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  if (ri->batch_count > 1) {
    QXRT_LOG_ERROR("can not fetch input data for runtime-batch RI!\n");
    return QXRT_REPORT(qxrtErrorInvalidBatchCount);
  }
  qxrt::RiModel m;
  QXRT_RETURN_IF_ERROR(qxrt::GetRiModel(&m, ri->model));
  uint32_t input = 0;
  if (m.input_count >= 2) {
    while (input < m.input_count && m.Input(input) != feature) ++input;
    if (input == m.input_count) return QXRT_REPORT(qxrtErrorInvalidInputIndex);
  }
  const uint32_t b_count = ri->batch_count;
  const uint64_t total = static_cast<uint64_t>(b_count) * f.aligned_size;
  if (total > UINT32_MAX || total == 0) return QXRT_REPORT(qxrtErrorIllegalQXM);
  const uint32_t source = QXRT_READ(f.record, qxrt_feature_info_t, input_source);
  auto finish = [&](void* raw) -> enumqxrtError {
    if (data_kind == QXRT_FEATURE_DATA_RAW) {
      *data = raw;
      return qxrtSuccess;
    }
    const enumqxrtError status =
        qxrtInternalGetFeatureDataFromRawCpuPtr(data, b_count, raw, feature, data_kind);
    qxrtInternalRawOpuCpuMemFree(raw);
    if (status != qxrtSuccess) return QXRT_REPORT(status);
    return qxrtSuccess;
  };
  if (source == QXRT_INPUT_SOURCE_DDR) {
    const uint32_t n = static_cast<uint32_t>(f.aligned.n);
    uint64_t item = 0;
    if (!DdrItemBytes(f, &item)) {
      QXRT_LOG_ERROR("feature sizes do not cover its dimensions\n");
      return QXRT_REPORT(f.es == 0 ? qxrtErrorForDeveloper : qxrtErrorIllegalQXM);
    }
    uint8_t* raw =
        static_cast<uint8_t*>(qxrtInternalRawOpuCpuMemAlloc(static_cast<uint32_t>(total), 0));
    if (raw == nullptr) return QXRT_REPORT(qxrtErrorOPUCPUMemAllocFail);
    // Every batch item has its own bound info, hence its own address, and
    // holds its own bytes only (a single item the whole stored size); the
    // rounding after N items is zero.
    const uint64_t bytes = n == 1 ? f.aligned_size : item;
    memset(raw + n * bytes, 0, total - n * bytes);
    for (uint32_t k = 0; k < n; ++k) {
      const qxrt_ri_input_info_t* info = nullptr;
      enumqxrtError status = qxrtInternalRiGetBoundInputInfo(&info, ri, input, k);
      if (status == qxrtSuccess)
        status =
            qxrtInternalCopyOpuToCpu(raw + k * bytes, reinterpret_cast<void*>(info->feature_ptr),
                                     static_cast<uint32_t>(bytes));
      if (status != qxrtSuccess) {
        qxrtInternalRawOpuCpuMemFree(raw);
        return QXRT_REPORT(qxrtErrorOPUCPUMemcpyFail);
      }
    }
    return finish(raw);
  }
  if (source == QXRT_INPUT_SOURCE_PYRAMID) {
    const int32_t hv = f.valid.h, wv = f.valid.w, cv = f.valid.c;
    if (cv != 1 && cv != 3) {
      QXRT_LOG_ERROR("pyramid input channel number can only be 1 and 3, but receive %d\n", cv);
      return QXRT_REPORT(qxrtErrorIllegalInputSourceType);
    }
    // The rebuilt valid bytes (one an element) and the padded tensor both
    // lie in B x A bytes.
    uint64_t valid_bytes = 0, aligned_bytes = 0;
    if (!qxrt_layout::TensorBytes(f.valid, 1, &valid_bytes) ||
        !qxrt_layout::TensorBytes(f.aligned, f.es == 0 ? 1 : f.es, &aligned_bytes) ||
        valid_bytes > total || aligned_bytes > total) {
      QXRT_LOG_ERROR("feature sizes do not cover its dimensions\n");
      return QXRT_REPORT(qxrtErrorIllegalQXM);
    }
    uint8_t* result =
        static_cast<uint8_t*>(qxrtInternalRawOpuCpuMemAlloc(static_cast<uint32_t>(total), 0));
    if (result == nullptr) return QXRT_REPORT(qxrtErrorOPUCPUMemAllocFail);
    HostBuffer work;
    enumqxrtError status = HostAlloc(&work, total, 1);
    if (status != qxrtSuccess) {
      qxrtInternalRawOpuCpuMemFree(result);
      return QXRT_REPORT(status);
    }
    uint8_t* s = static_cast<uint8_t*>(work.get());
    memset(s, 0, total);
    const uint32_t nv = static_cast<uint32_t>(f.valid.n);
    const uint64_t item_valid = static_cast<uint64_t>(hv) * wv * cv;
    for (uint32_t n = 0; n < nv && status == qxrtSuccess; ++n) {
      const qxrt_ri_input_info_t* info = nullptr;
      status = qxrtInternalRiGetBoundInputInfo(&info, ri, input, n);
      if (status != qxrtSuccess) break;
      const int64_t stride = info->img_stride, top = info->roi.start_h, left = info->roi.start_w;
      HostBuffer rows;
      status = HostAlloc(&rows, stride == 0 ? 1 : stride, 2);
      if (status != qxrtSuccess) break;
      uint8_t* y_row = static_cast<uint8_t*>(rows.get());
      uint8_t* uv_row = y_row + stride;
      for (int64_t r = top; r < top + hv && status == qxrtSuccess; ++r) {
        int8_t* out = reinterpret_cast<int8_t*>(s + n * item_valid + (r - top) * wv * cv);
        // Rows outside the image stay zero.
        if (r < 0 || (info->img_height != 0 && r >= info->img_height)) continue;
        status = qxrtInternalCopyOpuToCpu(y_row, reinterpret_cast<void*>(info->y_ptr + r * stride),
                                          static_cast<uint32_t>(stride));
        if (status == qxrtSuccess && cv == 3)
          status = qxrtInternalCopyOpuToCpu(
              uv_row, reinterpret_cast<void*>(info->uv_ptr + (r / 2) * stride),
              static_cast<uint32_t>(stride));
        for (int64_t x = left; x < left + wv && status == qxrtSuccess; ++x) {
          int8_t* px = out + (x - left) * cv;
          if (x < 0 || x >= stride) continue;  // zeros
          px[0] = static_cast<int8_t>(y_row[x] - 128);
          if (cv == 3) {
            const int64_t even = x & ~int64_t{1};
            px[1] = static_cast<int8_t>(uv_row[even] - 128);
            px[2] = even + 1 < stride ? static_cast<int8_t>(uv_row[even + 1] - 128) : 0;
          }
        }
      }
    }
    if (status == qxrtSuccess) {
      qxrt_dims_t valid = f.valid, aligned = f.aligned;
      HostBuffer padded;
      status = HostAlloc(&padded, total, 1);
      if (status == qxrtSuccess) status = qxrtAddPadding(padded.get(), aligned, s, valid, f.type);
      if (status == qxrtSuccess)
        status = qxrtConvertLayout(result, f.layout, padded.get(),
                                   static_cast<qxrt_layout_type_t>(0), f.type, aligned, false);
    }
    if (status != qxrtSuccess) {
      qxrtInternalRawOpuCpuMemFree(result);
      return QXRT_REPORT(status);
    }
    return finish(result);
  }
  if (source == QXRT_INPUT_SOURCE_RESIZER) {
    if (qxrtInternalGetMarch() != QXRT_MARCH_R31) {
      QXRT_LOG_ERROR("can not get resizer input data on this march");
      return QXRT_REPORT(qxrtErrorFunctionNotImplemented);
    }
    for (uint32_t s = 0; s < ri->segment_count; ++s) {
      const uint8_t* segment = qxrt::RiSegment(ri, s);
      if (QXRT_READ(segment, qxrt_segment_info_t, type) != 14 ||
          QXRT_READ(segment, qxrt_segment_info_t, input_count) == 0 ||
          QXRT_READ(segment, qxrt_segment_info_t, output_count) == 0 ||
          qxrt::Load<uint64_t>(qxrtInternalGetSegmentInputFeatureHandles(segment), 0) != feature)
        continue;
      const qxrt_feature_handle_t output =
          qxrt::Load<uint64_t>(qxrtInternalGetSegmentOutputFeatureHandles(segment), 0);
      qxrt_input_source_t out_source = QXRT_INPUT_SOURCE_DDR;
      QXRT_RETURN_IF_ERROR(qxrtGetInputFeatureSource(&out_source, output));
      if (out_source != QXRT_INPUT_SOURCE_DDR) {
        const char* name = "";
        qxrtGetInputSourceName(&name, out_source);
        QXRT_LOG_ERROR("resizer output must be from ddr, but %s\n", name);
        return QXRT_REPORT(qxrtErrorIllegalInputSourceType);
      }
      QXRT_RETURN_IF_ERROR(qxrtInternalRiGetFeatureData(data, ri_id, output, data_kind, use_pool));
      return qxrtSuccess;
    }
    QXRT_LOG_ERROR("can not find resizer output feature handle\n");
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  return QXRT_REPORT(qxrtErrorIllegalInputSourceType);
}

enumqxrtError qxrtRiGetFeatureData(void** data, uint32_t ri_id, qxrt_feature_handle_t feature,
                                   uint32_t data_kind) {
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetFeatureData(data, ri_id, feature, data_kind, 0));
  return qxrtSuccess;
}

enumqxrtError qxrtRiGetOutputData(void** data, uint32_t ri_id, uint32_t output_index,
                                  uint32_t data_kind) {
  qxrt_ri_record_t* ri = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  qxrt::RiModel m;
  QXRT_RETURN_IF_ERROR(qxrt::GetRiModel(&m, ri->model));
  if (output_index >= m.output_count) return qxrtErrorInvalidFeatureHandle;
  QXRT_RETURN_IF_ERROR(qxrtRiGetFeatureData(data, ri_id, m.Output(output_index), data_kind));
  return qxrtSuccess;
}

}  // extern "C"
