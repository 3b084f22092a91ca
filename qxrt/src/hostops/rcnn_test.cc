// RCNN post-processing.
#include <math.h>

#include <algorithm>
#include <random>

#include "hostops/hostops_test_util.h"

namespace {

using namespace hostops_test;

// Rcnn builds one type-6 segment and its input bytes. The defaults are K=2, M=8 and a fixed
// 512x512 image. Add sizes its score and delta rows by the current classes, so classes must be set
// before any Add.
struct Rcnn {
  float mean[4] = {0, 0, 0, 0}, scale[4] = {1, 1, 1, 1};
  float overlap = 0.5f, threshold = 0.1f;
  uint32_t height = 512, width = 512, classes = 2, max_boxes = 8, max_proposals = 1000;
  uint8_t fixed = 1, agnostic = 0;
  // Proposals (x1, y1, x2, y2 in quarter pixels), scores (K + 1 each),
  // deltas (4(K + 1) each), im_info.
  std::vector<std::array<int16_t, 4>> rois;
  // header_count lets the header claim a different count from the rows actually supplied.
  uint32_t header_count = UINT32_MAX;  // UINT32_MAX: rois.size()
  std::vector<float> scores, deltas;
  std::array<int32_t, 2> im_info{0, 0};

  // The fields are serialized at the same offsets ReadParams decodes, 62 bytes in all.
  std::vector<uint8_t> Params() const {
    std::vector<uint8_t> p(62, 0);
    for (int k = 0; k < 4; ++k) {
      qxrt::Store<float>(p.data(), 4 * k, mean[k]);
      qxrt::Store<float>(p.data(), 16 + 4 * k, scale[k]);
    }
    qxrt::Store<float>(p.data(), 32, overlap);
    qxrt::Store<float>(p.data(), 36, threshold);
    for (auto [at, v] : {std::pair<int, uint32_t>{40, height},
                         {44, width},
                         {48, classes},
                         {52, max_boxes},
                         {56, max_proposals}})
      qxrt::Store<uint32_t>(p.data(), at, v);
    p[60] = fixed;
    p[61] = agnostic;
    return p;
  }
  uint32_t Rows() const { return static_cast<uint32_t>(rois.size()); }
  // Proposals are [1,1,N,4] int16 with 16 extra bytes per batch for the header. The outputs are
  // sized at 8(M+1) int16 and 6(M+1) floats, exactly the bytes the segment commits.
  Segment Build() const {
    Segment s;
    s.type = 6;
    s.params = Params();
    s.inputs = {Tensor("rois", {1, 1, Rows(), 4}, QXRT_ELEMENT_INT16),
                Tensor("scores", {Rows(), 1, 1, classes + 1}, QXRT_ELEMENT_FLOAT32),
                Tensor("deltas", {Rows(), 1, 1, 4 * (classes + 1)}, QXRT_ELEMENT_FLOAT32)};
    s.inputs[0].extra_per_batch = 16;
    if (fixed == 0) s.inputs.push_back(Tensor("im_info", {1, 1, 1, 2}, QXRT_ELEMENT_INT32));
    s.outputs = {Tensor("boxes16", {1, 1, 1, 8 * (max_boxes + 1)}, QXRT_ELEMENT_INT16),
                 Tensor("boxes32", {1, 1, 1, 6 * (max_boxes + 1)}, QXRT_ELEMENT_FLOAT32)};
    return s;
  }
  std::vector<std::vector<uint8_t>> Inputs() const {
    std::vector<uint8_t> r(16, 0);
    // The header stores the count shifted left by 4, matching the >>4 in the segment.
    qxrt::Store<uint32_t>(r.data(), 0, (header_count == UINT32_MAX ? Rows() : header_count) << 4);
    for (const auto& q : rois)
      for (int16_t v : q) {
        // Each int16 is appended little-endian, low byte first.
        r.push_back(static_cast<uint8_t>(v));
        r.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
      }
    std::vector<std::vector<uint8_t>> in = {r, BytesOf(scores), BytesOf(deltas)};
    // im_info is added as the fourth input only when the size is not fixed.
    if (fixed == 0) in.push_back(BytesOf(std::vector<int32_t>{im_info[0], im_info[1]}));
    return in;
  }
  // A proposal with one dominant class and zero deltas.
  void Add(std::array<int16_t, 4> q, uint32_t cls, float logit = 4.0f) {
    rois.push_back(q);
    for (uint32_t k = 0; k <= classes; ++k) scores.push_back(k == cls ? logit : 0.0f);
    for (uint32_t k = 0; k < 4 * (classes + 1); ++k) deltas.push_back(0.0f);
  }
};

// The Part's kernel in float32, written out for the test.
struct Box {
  float x1, y1, x2, y2, score;
  uint32_t cls, index;
};

// A float32 transcription of the computation for the first count proposals. std::stable_sort by
// score keeps the earlier proposal first on equal scores, as the comparator's index tie-break
// does.
std::vector<Box> Oracle(const Rcnn& r, uint32_t count) {
  const uint32_t k1 = r.classes + 1;
  // Without a fixed size, the bounds come from im_info, with width as im_info[1] and height as
  // im_info[0], each minus 1.
  const float xb = static_cast<float>(static_cast<int64_t>(r.fixed ? r.width : r.im_info[1]) - 1);
  const float yb = static_cast<float>(static_cast<int64_t>(r.fixed ? r.height : r.im_info[0]) - 1);
  auto clip = [](float v, float b) { return std::max(0.0f, std::min(v, b)); };
  std::vector<Box> boxes;
  for (uint32_t i = 0; i < count; ++i) {
    const auto& q = r.rois[i];
    if (q[0] < 0 && q[1] < 0 && q[2] < 0 && q[3] < 0) break;
    const float* z = &r.scores[i * k1];
    const float m = *std::max_element(z, z + k1);
    float s = 0;
    std::vector<float> e(k1);
    for (uint32_t k = 0; k < k1; ++k) s += (e[k] = expf(z[k] - m));
    const uint32_t best =
        static_cast<uint32_t>(std::max_element(e.begin() + 1, e.end()) - e.begin());
    const float p = e[best] / s;
    if (p < r.threshold) continue;
    const float x1 = q[0] * 0.25f, y1 = q[1] * 0.25f, x2 = q[2] * 0.25f, y2 = q[3] * 0.25f;
    const float w = x2 - x1 + 1, h = y2 - y1 + 1, cx = (w - 1) * 0.5f + x1,
                cy = (h - 1) * 0.5f + y1;
    const float* d = &r.deltas[i * 4 * k1 + (r.agnostic ? 0 : 4 * best)];
    float dv[4];
    for (int k = 0; k < 4; ++k) dv[k] = d[k] * r.scale[k] + r.mean[k];
    const float px = dv[0] * w + cx, py = dv[1] * h + cy;
    const float hw = (w * expf(dv[2]) - 1) * 0.5f, hh = (h * expf(dv[3]) - 1) * 0.5f;
    boxes.push_back(
        {clip(px - hw, xb), clip(py - hh, yb), clip(px + hw, xb), clip(py + hh, yb), p, best, i});
  }
  std::stable_sort(boxes.begin(), boxes.end(),
                   [](const Box& a, const Box& b) { return a.score > b.score; });
  std::vector<Box> kept;
  std::vector<bool> gone(boxes.size(), false);
  // The same greedy suppression: only same-class boxes compete, an IoU must strictly exceed
  // overlap, and the scan stops at M boxes.
  for (size_t k = 0; k < boxes.size() && kept.size() < r.max_boxes; ++k) {
    if (gone[k]) continue;
    const Box& a = boxes[k];
    kept.push_back(a);
    const float area_a = (a.x2 - a.x1 + 1) * (a.y2 - a.y1 + 1);
    for (size_t j = k + 1; j < boxes.size(); ++j) {
      const Box& b = boxes[j];
      if (gone[j] || b.cls != a.cls) continue;
      const float iw = std::max(0.0f, std::min(a.x2, b.x2) - std::max(a.x1, b.x1) + 1);
      const float ih = std::max(0.0f, std::min(a.y2, b.y2) - std::max(a.y1, b.y1) + 1);
      const float area_b = (b.x2 - b.x1 + 1) * (b.y2 - b.y1 + 1);
      if (iw * ih / (area_a + area_b - iw * ih) > r.overlap) gone[j] = true;
    }
  }
  return kept;
}

// Both outputs' stored bytes for boxes `kept`.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> Expected(const Rcnn& r,
                                                               const std::vector<Box>& kept) {
  std::vector<uint8_t> o0(16 * (r.max_boxes + 1), 0), o1(24 * (r.max_boxes + 1), 0);
  qxrt::Store<int16_t>(o0.data(), 0, static_cast<int16_t>((kept.size() % 4096) * 16));
  qxrt::Store<float>(o1.data(), 0, static_cast<float>(kept.size()) * 24);
  for (uint32_t k = 0; k < r.max_boxes; ++k) {
    uint8_t* a = o0.data() + 16 * (k + 1);
    uint8_t* b = o1.data() + 24 * (k + 1);
    if (k >= kept.size()) {
      memset(a, 0xFF, 16);
      for (int f = 0; f < 6; ++f) qxrt::Store<float>(b, 4 * f, -1.0f);
      continue;
    }
    const Box& x = kept[k];
    const float c[4] = {x.x1, x.y1, x.x2, x.y2};
    for (int f = 0; f < 4; ++f) {
      qxrt::Store<int16_t>(a, 2 * f, static_cast<int16_t>(static_cast<int32_t>(c[f] * 4)));
      qxrt::Store<float>(b, 4 * f, c[f]);
    }
    a[8] = static_cast<uint8_t>(static_cast<int32_t>(x.score * 128));
    a[9] = static_cast<uint8_t>(x.cls);
    memset(a + 10, 0xFF, 6);
    qxrt::Store<float>(b, 16, x.score);
    qxrt::Store<float>(b, 20, static_cast<float>(x.cls));
  }
  return {o0, o1};
}

// The segment is run, and both outputs are compared with the oracle byte for byte.
void ExpectOracle(const Rcnn& r, uint32_t count, const char* what) {
  const Outcome o = RunSegment(r.Build(), r.Inputs());
  ASSERT_EQ(o.status, qxrtSuccess) << what << "\n" << o.err;
  const auto expected = Expected(r, Oracle(r, count));
  EXPECT_EQ(o.outputs[0], expected.first) << what;
  EXPECT_EQ(o.outputs[1], expected.second) << what;
}

uint32_t Count(const Outcome& o) {
  // The header int16 is read as unsigned and divided by 16, which gives the box count modulo 4096.
  return static_cast<uint16_t>(qxrt::Load<int16_t>(o.outputs[0].data(), 0)) / 16;
}

// The 40 proposals sit 40 quarter pixels apart and are 20 wide, so they are disjoint and none is
// suppressed. Only the cap of 32 limits the result.
TEST(HostOpsRcnn, ProposalCountsAndTheScanEnd) {
  Rcnn r;
  r.max_boxes = 64;
  for (int16_t i = 0; i < 40; ++i)
    r.Add({static_cast<int16_t>(40 * i), 0, static_cast<int16_t>(40 * i + 20), 20}, 1);
  r.max_proposals = 32;  // a header of 40 reads 32
  Outcome o = RunSegment(r.Build(), r.Inputs());
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  EXPECT_EQ(Count(o), 32u);
  ExpectOracle(r, 32, "40 proposals, 32 read");
  Rcnn stop;
  // The all -1 row at position 5 ends the scan, so only 5 boxes come out although 4 valid rows
  // follow.
  for (int16_t i = 0; i < 10; ++i)
    stop.Add(i == 5 ? std::array<int16_t, 4>{-1, -1, -1, -1}
                    : std::array<int16_t, 4>{static_cast<int16_t>(40 * i), 0,
                                             static_cast<int16_t>(40 * i + 20), 20},
             1);
  stop.max_boxes = 16;
  o = RunSegment(stop.Build(), stop.Inputs());
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  EXPECT_EQ(Count(o), 5u);
}

// The proposal has x1 = 8 > x2 = 4 and must fail with InvalidRoi. The log must name that error at
// least twice, and every output byte must still be 0xEE.
TEST(HostOpsRcnn, AnInvertedProposalIsRefusedTwice) {
  // On a split board the outputs' device memory shows that nothing was
  // copied.
  InChild([] {
    UseSplitAddressSpace();
    Rcnn r;
    r.Add({8, 8, 4, 16}, 1);
    const Outcome o = RunSegment(r.Build(), r.Inputs());
    EXPECT_EQ(o.status, qxrtErrorInvalidRoi);
    EXPECT_GE(ri_test::Reports(o.err, "qxrtErrorInvalidRoi"), 2u);
    for (const auto& out : o.outputs) EXPECT_TRUE(AllBytes(out, 0xEE));
  });
}

TEST(HostOpsRcnn, ClassesScoresAndSuppression) {
  struct Case {
    const char* what;
    Rcnn r;
    uint32_t count;
  };
  std::vector<Case> cases;
  Rcnn tie;
  // Logits {0, 3, 3} tie classes 1 and 2, and class 1 must win.
  tie.rois = {{0, 0, 40, 40}};
  tie.scores = {0, 3, 3};
  tie.deltas = std::vector<float>(12, 0);
  cases.push_back({"equal best probability: class 1", tie, 1});
  Rcnn equal;
  // Two disjoint proposals with equal scores must come out with proposal 0 first.
  equal.Add({400, 0, 440, 40}, 1);
  equal.Add({0, 0, 40, 40}, 1);
  cases.push_back({"equal scores: earlier proposal first", equal, 2});
  Rcnn above;  // IoU of (0,0,9,9) and (5,0,14,9) is 1/3
  // Logits 5 and 4 make the first box sort first. It spans pixels 0 to 9 and the second spans 5 to
  // 14: the intersection is 50, the union is 150, so the IoU is 1/3 and an overlap of 0.3
  // suppresses the second box.
  above.Add({0, 0, 36, 36}, 1, 5.0f);
  above.Add({20, 0, 56, 36}, 1, 4.0f);
  above.overlap = 0.3f;
  cases.push_back({"overlap above the threshold", above, 2});
  Rcnn at = above;
  // An overlap exactly equal to the IoU does not suppress, so both boxes are kept.
  at.overlap = 1.0f / 3.0f;
  cases.push_back({"overlap equal to the threshold", at, 2});
  Rcnn classes = above;
  // The second row's best class is now 2, so the two boxes cannot suppress each other.
  classes.scores = {0, 5, 0, 0, 0, 4};
  cases.push_back({"different classes", classes, 2});
  Rcnn none = above;
  // The best probability is e^5/(e^5+2), about 0.987, which is below 0.999, so nothing is written.
  none.threshold = 0.999f;
  cases.push_back({"nothing above the threshold", none, 2});
  Rcnn certain;
  certain.rois = {{0, 0, 40, 40}};
  // A probability of exactly 1.0 must be stored as byte 0x80, byte 8 of the first slot.
  certain.scores = {-200, 200, -200};
  certain.deltas = std::vector<float>(12, 0);
  cases.push_back({"score 1.0", certain, 1});
  for (const Case& c : cases) ExpectOracle(c.r, c.count, c.what);

  // The cases say what the oracle gives.
  EXPECT_EQ(Oracle(tie, 1)[0].cls, 1u);
  EXPECT_EQ(Oracle(equal, 2)[0].index, 0u);
  EXPECT_EQ(Oracle(above, 2).size(), 1u);
  EXPECT_EQ(Oracle(at, 2).size(), 2u);
  EXPECT_EQ(Oracle(classes, 2).size(), 2u);
  EXPECT_EQ(Oracle(none, 2).size(), 0u);
  const Outcome o = RunSegment(certain.Build(), certain.Inputs());
  EXPECT_EQ(o.outputs[0][16 + 8], 0x80);
}

TEST(HostOpsRcnn, ImageSizeFromImInfo) {
  Rcnn r;
  // A zero im_info must log the warning and clip all four int16 coordinates to 0.
  r.fixed = 0;
  r.im_info = {0, 0};
  r.Add({4, 4, 40, 40}, 1);
  const Outcome o = RunSegment(r.Build(), r.Inputs());
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  EXPECT_TRUE(qxrt_test::Matches(
      o.err,
      "\\[QXRT WARN\\].*RCNN POST PROCESS image_size_fixed = false, im_info\\[0\\] = 0, "
      "im_info\\[1\\] = 0, all box coordinates will goes to zero!\n"))
      << o.err;
  for (int f = 0; f < 4; ++f) EXPECT_EQ(qxrt::Load<int16_t>(o.outputs[0].data(), 16 + 2 * f), 0);
  // With height 30 and width 20, the bounds are 29 and 19, and the box at pixels 1 to 10 fits
  // inside them.
  r.im_info = {30, 20};
  ExpectOracle(r, 1, "im_info 30 x 20");
}

// With M = 0, only the two headers are committed: the first 16 and 24 bytes are zero, and the rest
// of the 64-byte outputs still holds 0xEE.
TEST(HostOpsRcnn, NoBoxesWritesOnlyTheHeadersOnASplitBoard) {
  InChild([] {
    UseSplitAddressSpace();
    Rcnn r;
    r.max_boxes = 0;
    r.Add({0, 0, 40, 40}, 1);
    Segment s = r.Build();
    s.outputs[0] = Tensor("boxes16", {1, 1, 1, 32}, QXRT_ELEMENT_INT16);
    s.outputs[1] = Tensor("boxes32", {1, 1, 1, 16}, QXRT_ELEMENT_FLOAT32);
    const Outcome o = RunSegment(s, r.Inputs());
    ASSERT_EQ(o.status, qxrtSuccess) << o.err;
    std::vector<uint8_t> e0(64, 0xEE), e1(64, 0xEE);
    std::fill(e0.begin(), e0.begin() + 16, 0);
    std::fill(e1.begin(), e1.begin() + 24, 0);
    EXPECT_EQ(o.outputs[0], e0);
    EXPECT_EQ(o.outputs[1], e1);
  });
}

TEST(HostOpsRcnn, Refusals) {
  Rcnn base;
  base.Add({0, 0, 40, 40}, 1);
  struct Case {
    const char* what;
    Segment s;
    std::vector<std::vector<uint8_t>> in;
    enumqxrtError status;
  };
  std::vector<Case> cases;
  Rcnn rows = base;
  // The header claims 2 proposals but the scores tensor has one row, so the row check refuses it.
  rows.header_count = 2;  // one row of scores
  rows.rois.push_back({0, 0, 4, 4});
  {
    Segment s = rows.Build();
    s.inputs[1].valid[0] = s.inputs[1].aligned[0] = 1;
    cases.push_back({"count above the score rows", s, rows.Inputs(), qxrtErrorIllegalCPUOperator});
  }
  Segment short_out = base.Build();
  // 8*9-8 int16 is 128 bytes, below the 144 bytes that M = 8 needs.
  short_out.outputs[0] = Tensor("boxes16", {1, 1, 1, 8 * 9 - 8}, QXRT_ELEMENT_INT16);
  cases.push_back({"output 0 short", short_out, base.Inputs(), qxrtErrorIllegalCPUOperator});
  Segment one_output = base.Build();
  one_output.outputs.pop_back();
  cases.push_back({"one output", one_output, base.Inputs(), qxrtErrorIllegalCPUOperator});
  // K = 0 and K = 256 both fall outside the range 1 to 255.
  for (uint32_t k : {0u, 256u}) {
    Rcnn r;
    r.classes = k;
    r.Add({0, 0, 40, 40}, 0);
    cases.push_back({"K 0 or 256", r.Build(), r.Inputs(), qxrtErrorIllegalCPUOperator});
  }
  Segment int8_rois = base.Build();
  // int8 proposals with a stride of 8 pass the layout checks, but the computation does not
  // implement them.
  int8_rois.inputs[0].type = QXRT_ELEMENT_INT8;
  int8_rois.inputs[0].aligned[3] = int8_rois.inputs[0].valid[3] = 8;
  cases.push_back({"input 0 int8", int8_rois, base.Inputs(), qxrtErrorFunctionNotImplemented});
  Segment three = base.Build();
  // Clearing fixed_size requires a fourth input, so three inputs no longer match.
  three.params[60] = 0;
  cases.push_back(
      {"3 inputs without a fixed size", three, base.Inputs(), qxrtErrorIllegalCPUOperator});
  Segment short_record = base.Build();
  // The parameter record is one byte short of the 62 that ReadParams needs.
  short_record.params.resize(61);
  cases.push_back({"61-byte record", short_record, base.Inputs(), qxrtErrorIncompatibleVersion});
  // On a split board: nothing reaches the outputs' device memory.
  InChild([&] {
    UseSplitAddressSpace();
    for (const Case& c : cases) {
      const Outcome o = RunSegment(c.s, c.in);
      EXPECT_EQ(o.status, c.status) << c.what << "\n" << o.err;
      for (const auto& out : o.outputs) EXPECT_TRUE(AllBytes(out, 0xEE)) << c.what;
    }
  });
}

// 300 random proposals over 20 classes.
Rcnn RandomRcnn(uint32_t seed, uint8_t agnostic) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> logit(-3.0f, 3.0f), delta(-0.5f, 0.5f);
  std::uniform_int_distribution<int> corner(0, 1800), size(8, 400);
  Rcnn r;
  r.classes = 20;
  r.max_boxes = 100;
  r.overlap = 0.45f;
  r.threshold = 0.08f;
  r.agnostic = agnostic;
  for (int i = 0; i < 300; ++i) {
    const int x = corner(rng), y = corner(rng);
    r.rois.push_back({static_cast<int16_t>(x), static_cast<int16_t>(y),
                      static_cast<int16_t>(x + size(rng)), static_cast<int16_t>(y + size(rng))});
    for (int k = 0; k < 21; ++k) r.scores.push_back(logit(rng));
    for (int k = 0; k < 84; ++k) r.deltas.push_back(delta(rng));
  }
  return r;
}

// A nonzero mean and scales of 0.2 exercise the denormalization. At least 11 surviving boxes keep
// the comparison from passing with almost nothing written.
TEST(HostOpsRcnn, RandomProposalsMatchTheTranscription) {
  for (uint8_t agnostic : {0, 1}) {
    Rcnn r = RandomRcnn(17, agnostic);
    r.mean[0] = 0.01f;
    r.scale[2] = 0.2f;
    r.scale[3] = 0.2f;
    ExpectOracle(r, 300, agnostic ? "class-agnostic" : "per class");
    EXPECT_GT(Oracle(r, 300).size(), 10u);
  }
}

// Classic box decoding and class-wise suppression in float64, from the
// usual definition: softmax over all classes, best foreground class,
// centre-size decoding, clipping, greedy suppression by IoU.
std::vector<Box> Float64Oracle(const Rcnn& r) {
  struct D {
    double x1, y1, x2, y2, score;
    uint32_t cls, index;
  };
  const uint32_t k1 = r.classes + 1;
  std::vector<D> boxes;
  for (uint32_t i = 0; i < r.rois.size(); ++i) {
    double m = r.scores[i * k1];
    for (uint32_t k = 1; k < k1; ++k) m = std::max(m, double{r.scores[i * k1 + k]});
    double sum = 0;
    for (uint32_t k = 0; k < k1; ++k) sum += exp(double{r.scores[i * k1 + k]} - m);
    // The argmax is taken over the raw logits. exp is increasing, so this is the same class as the
    // argmax over the exponentials.
    uint32_t best = 1;
    for (uint32_t k = 2; k < k1; ++k)
      if (r.scores[i * k1 + k] > r.scores[i * k1 + best]) best = k;
    const double p = exp(double{r.scores[i * k1 + best]} - m) / sum;
    if (p < r.threshold) continue;
    const double x1 = r.rois[i][0] / 4.0, y1 = r.rois[i][1] / 4.0, x2 = r.rois[i][2] / 4.0,
                 y2 = r.rois[i][3] / 4.0;
    const double w = x2 - x1 + 1, h = y2 - y1 + 1, cx = x1 + 0.5 * (w - 1), cy = y1 + 0.5 * (h - 1);
    const float* d = &r.deltas[i * 4 * k1 + (r.agnostic ? 0 : 4 * best)];
    double dv[4];
    for (int k = 0; k < 4; ++k) dv[k] = double{d[k]} * r.scale[k] + r.mean[k];
    const double px = dv[0] * w + cx, py = dv[1] * h + cy;
    const double hw = 0.5 * (w * exp(dv[2]) - 1), hh = 0.5 * (h * exp(dv[3]) - 1);
    auto clip = [](double v, double b) { return std::max(0.0, std::min(v, b)); };
    boxes.push_back({clip(px - hw, r.width - 1.0), clip(py - hh, r.height - 1.0),
                     clip(px + hw, r.width - 1.0), clip(py + hh, r.height - 1.0), p, best, i});
  }
  std::stable_sort(boxes.begin(), boxes.end(),
                   [](const D& a, const D& b) { return a.score > b.score; });
  std::vector<Box> kept;
  std::vector<bool> gone(boxes.size(), false);
  for (size_t k = 0; k < boxes.size() && kept.size() < r.max_boxes; ++k) {
    if (gone[k]) continue;
    const D& a = boxes[k];
    kept.push_back({static_cast<float>(a.x1), static_cast<float>(a.y1), static_cast<float>(a.x2),
                    static_cast<float>(a.y2), static_cast<float>(a.score), a.cls, a.index});
    for (size_t j = k + 1; j < boxes.size(); ++j) {
      const D& b = boxes[j];
      if (b.cls != a.cls) continue;
      const double iw = std::max(0.0, std::min(a.x2, b.x2) - std::max(a.x1, b.x1) + 1);
      const double ih = std::max(0.0, std::min(a.y2, b.y2) - std::max(a.y1, b.y1) + 1);
      const double u =
          (a.x2 - a.x1 + 1) * (a.y2 - a.y1 + 1) + (b.x2 - b.x1 + 1) * (b.y2 - b.y1 + 1);
      if (iw * ih / (u - iw * ih) > r.overlap) gone[j] = true;
    }
  }
  return kept;
}

// Both oracles must keep the same boxes in the same order, with the same proposal and class, and
// with coordinates within 1e-3 pixel.
TEST(HostOpsRcnn, TheFloat64DefinitionAgrees) {
  for (uint8_t agnostic : {0, 1}) {
    const Rcnn r = RandomRcnn(23, agnostic);
    const std::vector<Box> exact = Oracle(r, 300), wide = Float64Oracle(r);
    ASSERT_EQ(exact.size(), wide.size());
    for (size_t k = 0; k < exact.size(); ++k) {
      EXPECT_EQ(exact[k].index, wide[k].index) << k;
      EXPECT_EQ(exact[k].cls, wide[k].cls) << k;
      for (auto [a, b] : {std::pair<float, float>{exact[k].x1, wide[k].x1},
                          {exact[k].y1, wide[k].y1},
                          {exact[k].x2, wide[k].x2},
                          {exact[k].y2, wide[k].y2}})
        EXPECT_NEAR(a, b, 1e-3) << k;
    }
  }
}

// The higher score sorts first. When either score is NaN, the order falls back to the proposal
// index, with the smaller index first.
TEST(HostOpsRcnn, ComparatorOrder) {
  qxrt_rcnn_box_t a = {}, b = {};
  a.score = 0.5f;
  b.score = 0.25f;
  EXPECT_EQ(qxrtInternalCompareRcnnBoxes(&a, &b, nullptr), -1);
  EXPECT_EQ(qxrtInternalCompareRcnnBoxes(&b, &a, nullptr), 1);
  b.score = NAN;
  a.index = 3;
  b.index = 2;
  EXPECT_EQ(qxrtInternalCompareRcnnBoxes(&a, &b, nullptr), 1);
  EXPECT_EQ(qxrtInternalCompareRcnnBoxes(&b, &a, nullptr), -1);
  b.index = 3;
  EXPECT_EQ(qxrtInternalCompareRcnnBoxes(&a, &b, nullptr), -1);
  EXPECT_EQ(qxrtInternalCompareRcnnBoxes(&b, &a, nullptr), -1);
}

}  // namespace
