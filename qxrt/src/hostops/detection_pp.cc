// Detection post-processing (type 16, "R31"): per-anchor head records of an
// anchor-based detector become at most D int16 box records per batch.
// Candidates pass a per-class threshold, are decoded in fixed point, ranked
// and suppressed class by class; past 4095 held candidates a 16-bit LFSR
// picks the slot a new one replaces.
#include <string.h>

#include <algorithm>
#include <new>

#include "core/config.h"
#include "core/memory.h"
#include "core/report.h"
#include "hostops/frame.h"
#include "hostops/hostops.h"
#include "vrt/arm_semantics.h"

namespace {

using qxrt::HostBuffer;
using qxrt::Load;
using qxrt::Store;
using qxrt::hostops::Feature;
using qxrt::hostops::SatAdd;
using qxrt::hostops::SatMul;
using qxrt::hostops::View;

// Most candidates held per batch and the largest D that Parse accepts; each of the six work arrays
// takes this many entries.
constexpr uint32_t kCapacity = 4095;
constexpr uint64_t kWorkBytes = uint64_t{kCapacity} * 2048;
// Wider than 16 bits: until a seed is set, the first 15 steps shift the upper bits out, after
// which the state stays below 0x10000.
constexpr uint32_t kInitialState = 0x7FFFFFFFu;
// Indexes the fourteen parameter arrays in the order Parse reads them from the record.
enum Array { kA, kB, kC, kD, kE, kF, kG, kH, kI, kJ, kK, kL, kM, kN };

inline uint32_t Align16(uint32_t v) { return (v + 15u) & ~15u; }

// a * b in 32-bit two's complement, widened.
inline int64_t Mul32(int32_t a, int32_t b) {
  // The product wraps in uint32 before sign extension, so 65536 * 65536 gives 0 rather than 2^32,
  // with no signed overflow.
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
inline int64_t ShiftLeft(int64_t v, uint32_t n) {
  // The shift is done unsigned, so negative values shift without undefined behaviour and bits past
  // 63 are dropped.
  return static_cast<int64_t>(static_cast<uint64_t>(v) << n);
}
inline int64_t Limit(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// One step of a 16-bit Fibonacci shift register with taps at bits 0, 2, 3 and 5, the new bit
// entering at bit 15; it returns bits 2 .. 13 of the state before the step, a slot in 0 .. 4095,
// and Gather drops the candidate on slot 4095.
uint32_t LfsrNext(qxrt_dpp_nms_t* self) {
  const uint32_t s = self->state;
  const uint32_t feedback = (s ^ (s >> 2) ^ (s >> 3) ^ (s >> 5)) & 1u;
  self->state = (feedback << 15) | (s >> 1);
  return (s >> 2) & 0xFFFu;
}

enumqxrtError Init(qxrt_dpp_nms_t* self) {
  self->work = static_cast<uint8_t*>(qxrtInternalHookMalloc(kWorkBytes));
  return self->work != nullptr ? qxrtSuccess : QXRT_REPORT(qxrtErrorMemoryAllocationFail);
}

void Release(qxrt_dpp_nms_t* self) {
  qxrtInternalHookFree(self->work);
  self->work = nullptr;
}

void DecodeBoxes(const qxrt_dpp_nms_t* self, const int32_t anchor[4], int32_t row, int32_t column,
                 const int8_t deltas[4], const uint32_t* table, qxrt_detection_candidate_t* box) {
  const uint32_t sc = self->centre_shift & 31u, ss = self->size_shift & 31u;
  const int32_t ah = anchor[0], aw = anchor[1];
  // Centres are in quarter pixels: the anchor centre plus 4 * stride * grid position, in wrapping
  // arithmetic so extreme strides and rows stay defined.
  const int32_t cy = vrt::WrapAdd(anchor[2], vrt::WrapMul(4, vrt::WrapMul(self->stride_y, row)));
  const int32_t cx = vrt::WrapAdd(anchor[3], vrt::WrapMul(4, vrt::WrapMul(self->stride_x, column)));
  const int32_t centre = static_cast<int32_t>(1u << sc), unit = static_cast<int32_t>(1u << ss);
  // Centres are scaled by 2^centre_shift and moved by anchor size times an int8 delta: deltas[1]
  // for y, deltas[0] for x.
  const int64_t vy = Mul32(centre, cy) + Mul32(ah, deltas[1]);
  const int64_t vx = Mul32(centre, cx) + Mul32(aw, deltas[0]);
  // Deltas 3 and 2 pick size factors from the table at delta + 128, so -128 reads entry 0; Parse
  // requires that table to have exactly 256 words.
  const int32_t ty = static_cast<int32_t>(table[deltas[3] + 128]);
  const int32_t tx = static_cast<int32_t>(table[deltas[2] + 128]);
  // Half-extent: anchor size times table factor, less 4 * 2^size_shift, halved; with both shifts
  // 0, size 8 and factor 8 it is (64 - 4) >> 1 = 30, so a centre c yields c - 30 .. c + 30.
  const int64_t uy = (Mul32(ah, ty) - Mul32(4, unit)) >> 1;
  const int64_t ux = (Mul32(aw, tx) - Mul32(4, unit)) >> 1;
  // Moves the centre from the centre scale to the size scale before the half-extent is added and
  // subtracted; the final >> ss then removes the size scale.
  const int64_t my = ShiftLeft(vy, ss) >> sc, mx = ShiftLeft(vx, ss) >> sc;
  int64_t y2 = vrt::WrapAdd(my, uy) >> ss, y1 = vrt::WrapSub(my, uy) >> ss;
  int64_t x2 = vrt::WrapAdd(mx, ux) >> ss, x1 = vrt::WrapSub(mx, ux) >> ss;
  // With clipping, coordinates stay inside the image, e.g. width 4096 gives x in 0 .. 16380;
  // without it they are held to a range that fits the int16 output.
  if (self->clip != 0) {
    const int64_t xb = 4 * (int64_t{self->image_width} - 1),
                  yb = 4 * (int64_t{self->image_height} - 1);
    x1 = Limit(x1, 0, xb);
    x2 = Limit(x2, 0, xb);
    y1 = Limit(y1, 0, yb);
    y2 = Limit(y2, 0, yb);
  } else {
    x1 = Limit(x1, -32768, 32764);
    x2 = Limit(x2, -32768, 32764);
    y1 = Limit(y1, -32768, 32764);
    y2 = Limit(y2, -32768, 32764);
  }
  box->x1 = static_cast<int32_t>(x1);
  box->y1 = static_cast<int32_t>(y1);
  box->x2 = static_cast<int32_t>(x2);
  box->y2 = static_cast<int32_t>(y2);
}

uint32_t Nms(const qxrt_dpp_nms_t* self, qxrt_detection_candidate_t* c, uint32_t count,
             int64_t* areas, uint8_t* suppressed) {
  for (uint32_t k = 0; k < count; ++k) {
    // Areas count inclusive quarter-pixel spans, so a box with x1 == x2 is 4 wide, one pixel.
    areas[k] = (int64_t{c[k].x2} - c[k].x1 + 4) * (int64_t{c[k].y2} - c[k].y1 + 4);
    suppressed[k] = 0;
  }
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (suppressed[i] != 0) continue;
    const qxrt_detection_candidate_t a = c[i];
    // kept never passes i, so compaction only overwrites entries already visited, and the later
    // entries read below are intact.
    c[kept++] = a;  // survivors move to the front, in order
    for (uint32_t l = i + 1; l < count; ++l) {
      const qxrt_detection_candidate_t& b = c[l];
      // Only a higher-ranked box of the same class suppresses, and only when its score exceeds the
      // other's by at least score_difference; with difference 1, equal scores never suppress each
      // other.
      if (suppressed[l] != 0 || b.class_id != a.class_id ||
          int64_t{a.score} - b.score < int64_t{self->score_difference})
        continue;
      const int64_t ix1 = std::max(a.x1, b.x1), iy1 = std::max(a.y1, b.y1);
      const int64_t ix2 = std::min(a.x2, b.x2), iy2 = std::min(a.y2, b.y2);
      if (ix1 > ix2 || iy1 > iy2) continue;
      const int64_t inter = (ix2 - ix1 + 4) * (iy2 - iy1 + 4);
      // Suppresses when intersection over union reaches overlap / 256, e.g. overlap 128 means one
      // half, tested by cross-multiplying in 128 bits so no product overflows.
      if (static_cast<__int128>(inter) * 256 >=
          static_cast<__int128>(self->overlap) * (areas[i] + areas[l] - inter))
        suppressed[l] = 1;
    }
  }
  return kept;
}

enumqxrtError Gather(qxrt_dpp_nms_t* self, const qxrt_detection_params_t* p,
                     const qxrt_detection_input_t* input, uint32_t j,
                     qxrt_detection_candidate_t* candidates, uint32_t* held) {
  self->stride_y = static_cast<int32_t>(p->array[kG][j]);
  self->stride_x = static_cast<int32_t>(p->array[kH][j]);
  self->num_anchors = p->array[kI][j];
  self->clip = p->array[kA][j] != 0 ? 1 : 0;
  // The image size is zero here when flags[2] is clear, since the run entry zeroes it, so such a
  // record is refused at its first head with records.
  if (self->image_width <= 0 || self->image_height <= 0 || self->num_anchors == 0 ||
      self->num_anchors > 128 || p->array[kC][j] == 0)
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  const uint32_t anchors = self->num_anchors, classes = p->array[kC][j], rows = input->count;
  // Each anchor takes four consecutive words of the kM array, starting at word 4 * kB[j].
  const uint32_t* anchor_words = p->array[kM] + 4 * uint64_t{p->array[kB][j]};
  // Each head has four words in kN; words 1 and 2 shift its grid row and column.
  const int32_t row_offset = static_cast<int32_t>(p->array[kN][4 * j + 1]);
  const int32_t column_offset = static_cast<int32_t>(p->array[kN][4 * j + 2]);
  // Anchor-major order: every record is scanned for anchor 0 before anchor 1, which fixes which
  // candidates are appended first and which later ones replace them.
  for (uint64_t i = 0; i < uint64_t{rows} * anchors; ++i) {
    const uint32_t a = static_cast<uint32_t>(i / rows), r = static_cast<uint32_t>(i % rows);
    // Records follow a 16-byte header; in each, bytes 20 .. 23 hold row and column, then come four
    // delta bytes per anchor, then anchors x classes score bytes.
    const uint8_t* record = input->records + 16 + uint64_t{r} * input->stride;
    const int8_t* scores =
        reinterpret_cast<const int8_t*>(record + 24 + 4 * anchors) + uint64_t{a} * classes;
    // Arg-max over the classes; a tie keeps the lower class index.
    int32_t best = scores[0];
    uint32_t cls = 0;
    for (uint32_t k = 1; k < classes; ++k)
      if (scores[k] > best) {
        best = scores[k];
        cls = k;
      }
    const int32_t class_id = static_cast<int32_t>(cls + p->array[kD][j]);
    int32_t threshold = self->score_threshold;
    // The first kE entry equal to the class id gives that class its own threshold from kF at the
    // same index; otherwise score_threshold applies.
    for (uint32_t k = 0; k < p->count[kE]; ++k)
      if (static_cast<int32_t>(p->array[kE][k]) == class_id) {
        threshold = static_cast<int32_t>(p->array[kF][k]);
        break;
      }
    if (best < threshold) continue;
    const int32_t anchor[4] = {static_cast<int32_t>(anchor_words[4 * a]),
                               static_cast<int32_t>(anchor_words[4 * a + 1]),
                               static_cast<int32_t>(anchor_words[4 * a + 2]),
                               static_cast<int32_t>(anchor_words[4 * a + 3])};
    int8_t deltas[4];
    memcpy(deltas, record + 24 + 4 * a, 4);
    const int32_t row = Load<int16_t>(record, 20) + row_offset;
    const int32_t column = Load<int16_t>(record, 22) + column_offset;
    qxrt_detection_candidate_t box;
    self->decode_boxes(self, anchor, row, column, deltas, p->array[kL], &box);
    if (box.x2 < box.x1 || box.y2 < box.y1) continue;
    box.score = best;
    box.class_id = class_id;
    // held runs across all heads of the batch: up to nms_input_bbox_num candidates are appended,
    // after which each new one replaces the slot the generator returns.
    if (*held < self->nms_input_bbox_num) {
      candidates[(*held)++] = box;
    } else {
      const uint32_t slot = self->lfsr_next(self);
      if (slot < self->nms_input_bbox_num) candidates[slot] = box;
    }
  }
  return qxrtSuccess;
}

// Counting rank of int8 scores, as the cycle walk places them. False when
// the walk would place more than n (never, for a consistent count).
bool CountingRank(const qxrt_detection_candidate_t* c, uint32_t n, uint32_t* order, int32_t* val) {
  // 256 lies outside the bucket range 0 .. 255, so it can mark the position where the current
  // cycle began.
  constexpr int32_t kVisited = 256;
  uint32_t count[256] = {}, start[256] = {}, fill[256] = {};
  for (uint32_t i = 0; i < n; ++i) {
    // Bucket = score + 128, so int8 scores map to 0 .. 255 and bucket 255 ranks first.
    val[i] = (c[i].score + 128) & 0xFF;
    ++count[val[i]];
  }
  uint32_t above = 0;
  for (int v = 255; v >= 0; --v) {
    // start[v] counts the candidates in higher buckets, which is the first position of bucket v in
    // the ranking.
    start[v] = above;
    above += count[v];
  }
  uint32_t placed = 0;
  // Each pass starts a cycle at the first free position u of the highest unfinished bucket:
  // candidate u goes to the next free slot of its bucket, then the candidate whose index equals
  // that slot moves on, until the walk reaches u again. For scores 5 and 9 (buckets 133, 137):
  // candidate 0 goes to slot 1, candidate 1 to slot 0, so order is {1, 0}.
  while (placed < n) {
    int v = 255;
    while (v >= 0 && fill[v] >= count[v]) --v;
    if (v < 0) return false;
    uint32_t u = start[v] + fill[v];
    int32_t w = val[u];
    if (w == kVisited) return false;
    val[u] = kVisited;
    for (;;) {
      if (placed == n || fill[w] >= count[w]) return false;
      ++placed;
      const uint32_t p = start[w] + fill[w]++;
      order[p] = u;
      if (p == u) {
        val[p] = w;
        break;
      }
      const int32_t next = val[p];
      val[p] = w;
      if (next == kVisited) break;
      u = p;
      w = next;
    }
  }
  return true;
}

enumqxrtError Rank(const qxrt_dpp_nms_t* self, const qxrt_detection_candidate_t* c, uint32_t n,
                   int stable, uint32_t* order, int32_t* scratch) {
  (void)self;
  // The stable path sorts indices by descending score with ties in index order; the counting rank
  // orders ties by its cycle walk instead.
  if (stable != 0) {
    for (uint32_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order, order + n,
                     [c](uint32_t a, uint32_t b) { return c[a].score > c[b].score; });
    return qxrtSuccess;
  }
  if (!CountingRank(c, n, order, scratch)) return QXRT_REPORT(qxrtErrorForDeveloper);
  return qxrtSuccess;
}

// Writes one batch: header (16 x kept, low 16 bits), min(D, kept) boxes and
// fill records.
void WriteBatch(uint8_t* out, const qxrt_detection_params_t* p,
                const qxrt_detection_candidate_t* kept, uint32_t kept_count) {
  // Zeroes the header and all D records first, so bytes 10 .. 15 of every record stay 0.
  memset(out, 0, 16 * (uint64_t{p->max_boxes} + 1));
  // The header counts every survivor even when D is smaller, truncated to 16 bits: 4095 survivors
  // give 65520.
  Store<uint16_t>(out, 0, static_cast<uint16_t>(16u * kept_count));
  for (uint32_t k = 0; k < p->max_boxes; ++k) {
    uint8_t* r = out + 16 * (uint64_t{k} + 1);
    if (k < kept_count) {
      const qxrt_detection_candidate_t& b = kept[k];
      const int32_t v[4] = {b.x1, b.y1, b.x2, b.y2};
      // Coordinates and fill are stored as their low 16 bits and score and class as their low 8,
      // so a fill of -1 reads back as -1 and 0xFF.
      for (int f = 0; f < 4; ++f) Store<uint16_t>(r, 2 * f, static_cast<uint16_t>(v[f]));
      r[8] = static_cast<uint8_t>(b.score);
      r[9] = static_cast<uint8_t>(b.class_id);
    } else {
      for (int f = 0; f < 4; ++f) Store<uint16_t>(r, 2 * f, static_cast<uint16_t>(p->fill));
      r[8] = r[9] = static_cast<uint8_t>(p->fill);
    }
  }
}

// Parses and checks the parameter record (`words` words); 24 when it does not
// describe `inputs` heads consistently.
enumqxrtError Parse(qxrt_detection_params_t* p, const uint8_t* record, uint32_t words,
                    uint32_t inputs) {
  if (words < 13) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  auto word = [record](uint64_t k) { return Load<uint32_t>(record, static_cast<int64_t>(4 * k)); };
  p->inputs = word(0);
  p->fill = static_cast<int32_t>(word(2));
  p->overlap = word(3);
  p->max_boxes = word(4);
  p->score_difference = static_cast<int32_t>(word(5));
  p->centre_shift = word(6);
  p->score_threshold = static_cast<int32_t>(word(7));
  p->image_height = static_cast<int32_t>(word(8));
  p->image_width = static_cast<int32_t>(word(9));
  p->seed = word(10);
  p->size_shift = word(11) & 0xFFu;
  uint64_t at = 12;
  // Fourteen arrays follow, each as a count word and then that many words; the array pointers
  // point into the record, so it must outlive params.
  for (int k = 0; k < 14; ++k) {
    if (at >= words) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
    p->count[k] = word(at);
    // A count may not exceed the words after it, which also keeps at within the record.
    if (p->count[k] > words - at - 1) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
    p->array[k] = reinterpret_cast<const uint32_t*>(record + 4 * (at + 1));
    at += 1 + uint64_t{p->count[k]};
  }
  // Exactly four flag words must close the record; one word too many or too few is refused.
  if (at + 4 != words) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  for (int k = 0; k < 4; ++k) p->flags[k] = word(at + k);
  const uint32_t x = p->inputs;
  // The head count must equal the segment's inputs, kF must be at least as long as kE, kL must
  // hold 256 words, kN four words per head and kM whole groups of four.
  bool ok = x == inputs && p->count[kF] >= p->count[kE] && p->count[kL] == 256 &&
            p->count[kN] >= 4 * uint64_t{x} && p->count[kM] % 4 == 0 && p->max_boxes <= kCapacity;
  for (int k : {kA, kB, kC, kD, kG, kH, kI}) ok = ok && p->count[k] >= x;
  // Each head's anchors must lie inside kM, number 1 .. 128, and have at least one class.
  for (uint32_t j = 0; ok && j < x; ++j) {
    const uint64_t first = p->array[kB][j], anchors = p->array[kI][j];
    ok = 4 * (first + anchors) <= p->count[kM] && anchors >= 1 && anchors <= 128 &&
         p->array[kC][j] >= 1;
  }
  if (!ok) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  return qxrtSuccess;
}

}  // namespace

extern "C" {

void qxrtInternalInitDppNms(qxrt_dpp_nms_t* nms) {
  // Zeroes every field, then installs the step functions; the run calls them through these
  // pointers, so a test can drive each one alone.
  memset(nms, 0, sizeof *nms);
  nms->lfsr_next = &LfsrNext;
  nms->init = &Init;
  nms->release = &Release;
  nms->decode_boxes = &DecodeBoxes;
  nms->nms = &Nms;
  nms->gather_candidates = &Gather;
  nms->rank = &Rank;
  nms->coordinate_shift = 2;
  nms->state = kInitialState;
  nms->nms_input_bbox_num = kCapacity;
}

enumqxrtError qxrtCalculateDetectionPostProcess(const qxrt_detection_input_t* inputs,
                                                const qxrt_detection_params_t* params,
                                                uint32_t batches, uint8_t* output) {
  qxrt_dpp_nms_t nms;
  qxrtInternalInitDppNms(&nms);
  nms.score_threshold = params->score_threshold;
  nms.overlap = params->overlap;
  nms.image_height = params->image_height;
  nms.image_width = params->image_width;
  nms.size_shift = params->size_shift;
  nms.centre_shift = params->centre_shift;
  nms.score_difference = params->score_difference;
  // The work buffer: candidates, their ranked copy, areas, flags, order and
  // rank scratch.
  HostBuffer work;
  QXRT_RETURN_IF_ERROR(qxrt::hostops::HostMalloc(&work, kWorkBytes, 1));
  uint8_t* base = static_cast<uint8_t*>(work.get());
  auto* candidates = reinterpret_cast<qxrt_detection_candidate_t*>(base);
  auto* ranked = candidates + kCapacity;
  auto* areas = reinterpret_cast<int64_t*>(ranked + kCapacity);
  auto* order = reinterpret_cast<uint32_t*>(areas + kCapacity);
  auto* scratch = reinterpret_cast<int32_t*>(order + kCapacity);
  auto* suppressed = reinterpret_cast<uint8_t*>(scratch + kCapacity);
  // The stable rank is used only when flags[1] is set and flags[3] is clear.
  const int stable = params->flags[1] != 0 && params->flags[3] == 0;
  for (uint32_t b = 0; b < batches; ++b) {
    uint32_t held = 0;
    bool first = true;
    for (uint32_t j = 0; j < params->inputs; ++j) {
      if (inputs[j].count == 0) continue;
      // A seed in 1 .. 65535 restarts the generator at the first head with records in each batch;
      // every batch reads the same inputs, so seeded batches come out identical, while without
      // such a seed the state carries over from batch to batch.
      if (first && params->seed >= 1 && params->seed <= 65535) nms.state = params->seed;
      first = false;
      QXRT_RETURN_IF_ERROR(nms.gather_candidates(&nms, params, &inputs[j], j, candidates, &held));
    }
    QXRT_RETURN_IF_ERROR(nms.rank(&nms, candidates, held, stable, order, scratch));
    for (uint32_t k = 0; k < held; ++k) ranked[k] = candidates[order[k]];
    // Suppression compacts the survivors to the front of ranked, which WriteBatch then reads.
    const uint32_t kept = nms.nms(&nms, ranked, held, areas, suppressed);
    // Batch b starts 16 * b * (D + 1) bytes in: one header and D records per batch.
    WriteBatch(output + 16 * uint64_t{b} * (uint64_t{params->max_boxes} + 1), params, ranked, kept);
  }
  return qxrtSuccess;
}

enumqxrtError qxrtRunCpuSegmentDetectionPostProcess(uint32_t ri_id, const uint8_t* segment) {
  using namespace qxrt::hostops;
  const uint8_t major = segment[offsetof(qxrt_segment_info_t, op_major)];
  const uint8_t minor = segment[offsetof(qxrt_segment_info_t, op_minor)];
  // Major versions above 3 are refused before anything is opened; the minor version is checked
  // only after the output view opens.
  if (major > 3) {
    QXRT_LOG_ERROR("Unsupported version of DetectionPostProcess\n");
    return QXRT_REPORT(qxrtErrorIncompatibleVersion);
  }
  const uint32_t x = InputCount(segment);
  if (OutputCount(segment) < 1) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  HostBuffer inputs_buffer, views_buffer;
  QXRT_RETURN_IF_ERROR(HostCalloc(&inputs_buffer, x, sizeof(qxrt_detection_input_t)));
  auto* inputs = static_cast<qxrt_detection_input_t*>(inputs_buffer.get());
  // Views live as long as the kernel reads them.
  struct Views {
    View* v = nullptr;
    uint32_t n = 0;
    // n counts the constructed views, so any early return destroys exactly those and frees the
    // array.
    ~Views() {
      for (uint32_t k = 0; k < n; ++k) v[k].~View();
      qxrtInternalHookFree(v);
    }
  } views;
  views.v = static_cast<View*>(qxrtInternalHookCalloc(x == 0 ? 1 : x, sizeof(View)));
  if (views.v == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  uint32_t batches = 0;
  for (uint32_t j = 0; j < x; ++j) {
    new (&views.v[j]) View();
    views.n = j + 1;
    Feature f;
    QXRT_RETURN_IF_ERROR(GetInput(&f, segment, j));
    if (j == 0) batches = f.valid[0];
    const uint32_t stride = Align16(f.valid[3]);
    // The view spans aligned n x h x w records of stride bytes plus the 16-byte header, saturating
    // rather than wrapping.
    const uint64_t size =
        SatAdd(SatMul(SatMul(SatMul(f.aligned[2], stride), f.aligned[0]), f.aligned[1]), 16);
    View& view = views.v[j];
    QXRT_RETURN_IF_ERROR(view.Open(ri_id, f, size));
    // Only the 4-byte record count is copied first; the records follow once their size is known to
    // fit the view.
    QXRT_RETURN_IF_ERROR(qxrtInternalCopyOpuToCpu(view.data(), view.device(), 4));
    const uint32_t records = Load<uint32_t>(view.data(), 0);
    if (uint64_t{records} > SatMul(f.valid[1], f.valid[2]))
      return QXRT_REPORT(qxrtErrorNumericOverflow);
    const uint64_t bytes = SatAdd(16, SatMul(records, stride));
    // A stride below 24 cannot hold a record's fixed bytes.
    if (bytes > view.size() || stride < 24) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
    QXRT_RETURN_IF_ERROR(
        qxrtInternalCopyOpuToCpu(view.data(), view.device(), static_cast<uint32_t>(bytes)));
    inputs[j] = {view.data(), records, stride};
  }
  Feature out;
  View out_view;
  QXRT_RETURN_IF_ERROR(GetOutput(&out, segment, 0));
  QXRT_RETURN_IF_ERROR(out_view.Open(ri_id, out, out.aligned_bytes));
  if (minor != 0) {
    QXRT_LOG_ERROR("Unsupported version of DetectionPostProcess\n");
    return QXRT_REPORT(qxrtErrorIncompatibleVersion);
  }
  // Output records are 16 bytes, 8 int16 lanes of which 5 are valid, and 4096 rows give the header
  // plus up to 4095 boxes.
  if (out.type != QXRT_ELEMENT_INT16 || out.valid[2] != 4096 || out.valid[3] != 5 ||
      out.aligned[3] != 8)
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  const uint32_t size = ParamsSize(segment);
  const uint8_t* record = qxrtInternalGetSegmentOperatorParams(segment);
  // Parsed from an aligned copy: the arrays are read in place.
  if (size % 4 != 0) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  HostBuffer words;
  QXRT_RETURN_IF_ERROR(HostMalloc(&words, size, 1));
  memcpy(words.get(), record, size);
  qxrt_detection_params_t params;
  QXRT_RETURN_IF_ERROR(Parse(&params, static_cast<const uint8_t*>(words.get()), size / 4, x));
  if (params.flags[2] == 0) params.image_height = params.image_width = 0;
  // Every head's records are complete, and every batch's records fit the
  // output.
  for (uint32_t j = 0; j < x; ++j) {
    // A record needs 24 fixed bytes, 4 delta bytes per anchor and one score byte per anchor and
    // class: one anchor with 9 classes needs 37 bytes, more than a 32-byte stride.
    const uint64_t need = 24 + 4 * uint64_t{params.array[kI][j]} +
                          uint64_t{params.array[kI][j]} * params.array[kC][j];
    if (inputs[j].count != 0 && need > inputs[j].stride)
      return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  if (batches > out.aligned[0] ||
      SatMul(SatMul(batches, uint64_t{params.max_boxes} + 1), 16) > out_view.size())
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  QXRT_RETURN_IF_ERROR(
      qxrtCalculateDetectionPostProcess(inputs, &params, batches, out_view.data()));
  // Only the records written: on a split board the rest of the view was
  // never filled.
  QXRT_RETURN_IF_ERROR(
      out_view.Commit(0, uint64_t{batches} * (uint64_t{params.max_boxes} + 1) * 16));
  return qxrtSuccess;
}

}  // extern "C"
