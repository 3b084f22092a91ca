// Detection post-processing ("R31"; every test loads in a process of its own).
#include <algorithm>
#include <random>

#include "hostops/hostops_test_util.h"
#include "hostops/testing/detection.h"
#include "ri/ri_run_test_util.h"

namespace {

using namespace hostops_test;

// Mirrors one 16-byte output record: four int16 coordinates, then score and class bytes.
struct Record {
  int16_t x1, y1, x2, y2;
  uint8_t score, cls;
};

// Header count and the first `n` records of batch 0.
std::pair<uint32_t, std::vector<Record>> Boxes(const Outcome& o, uint32_t n) {
  std::vector<Record> r;
  const uint8_t* b = o.outputs[0].data();
  for (uint32_t k = 0; k < n; ++k) {
    const uint8_t* p = b + 16 * (k + 1);
    r.push_back({qxrt::Load<int16_t>(p, 0), qxrt::Load<int16_t>(p, 2), qxrt::Load<int16_t>(p, 4),
                 qxrt::Load<int16_t>(p, 6), p[8], p[9]});
  }
  // The header holds 16 x count, so dividing by 16 yields the box count.
  return {qxrt::Load<uint16_t>(b, 0) / 16u, r};
}

Outcome RunR31(const Segment& s, const std::vector<std::vector<uint8_t>>& in) {
  return RunSegment(s, in, nullptr, 0xEE, "R31");
}

TEST(HostOpsDetection, BoxesPassSuppressAndFill) {
  InChild([] {
    // Nothing passes: header 0 and D fill records.
    Detection none;
    none.positions = {{0, 0, {0, 0, 0, 0}, {5, 3}}};
    Outcome o = RunR31(none.Build(), {none.Input()});
    ASSERT_EQ(o.status, qxrtSuccess) << o.err;
    auto r = Boxes(o, 4);
    EXPECT_EQ(r.first, 0u);
    for (const Record& x : r.second) {
      EXPECT_EQ(x.x1, -1);
      EXPECT_EQ(x.y2, -1);
      EXPECT_EQ(x.score, 0xFF);
      EXPECT_EQ(x.cls, 0xFF);
    }
    // Two overlapping boxes of two classes both stay; of one class the
    // lower score goes; with score difference 1 equal scores both stay.
    Detection two;
    // The arg-max picks index 0 at column 0 and index 1 at column 1, so the two boxes get
    // different classes and neither suppresses the other.
    two.positions = {{0, 0, {0, 0, 0, 0}, {40, 0}}, {0, 1, {0, 0, 0, 0}, {0, 30}}};
    o = RunR31(two.Build(), {two.Input()});
    ASSERT_EQ(o.status, qxrtSuccess) << o.err;
    r = Boxes(o, 2);
    EXPECT_EQ(r.first, 2u);
    EXPECT_EQ(r.second[0].score, 40);
    EXPECT_EQ(r.second[0].cls, 1);
    EXPECT_EQ(r.second[0].x1, 0);
    EXPECT_EQ(r.second[0].x2, 30);
    EXPECT_EQ(r.second[1].cls, 2);
    EXPECT_EQ(r.second[1].x2, 34);  // column 1: centre 4 quarter pixels
    Detection same = two;
    same.positions[1].scores[0] = 30;
    // The second box now picks index 0, the first box's class; its score 30 is lower, so it is
    // suppressed.
    same.positions[1].scores[1] = 0;
    o = RunR31(same.Build(), {same.Input()});
    ASSERT_EQ(o.status, qxrtSuccess) << o.err;
    EXPECT_EQ(Boxes(o, 1).first, 1u);
    Detection equal = same;
    equal.positions[1].scores[0] = 40;
    // Equal scores differ by 0, below a score difference of 1, so neither box suppresses the
    // other.
    equal.difference = 1;
    o = RunR31(equal.Build(), {equal.Input()});
    ASSERT_EQ(o.status, qxrtSuccess) << o.err;
    EXPECT_EQ(Boxes(o, 2).first, 2u);
  });
}

TEST(HostOpsDetection, Refusals) {
  InChild([] {
    Detection base;
    base.positions = {{0, 0, {0, 0, 0, 0}, {40, 0}}};
    struct Case {
      const char* what;
      Segment s;
      enumqxrtError status;
      const char* line;
    };
    std::vector<Case> cases;
    Segment minor = base.Build();
    minor.version_word = 0x010300;
    cases.push_back({"minor 1", minor, qxrtErrorIncompatibleVersion,
                     "Unsupported version of DetectionPostProcess"});
    Detection longer = base;
    // One extra word breaks the rule that exactly four flag words end the record.
    longer.extra_words = {0};
    cases.push_back({"one word too long", longer.Build(), qxrtErrorIllegalCPUOperator, nullptr});
    Segment twelve = base.Build();
    // Twelve words are one short of the 13-word minimum.
    twelve.params.resize(48);
    cases.push_back({"12 words", twelve, qxrtErrorIllegalCPUOperator, nullptr});
    Segment inputs = base.Build();
    // Byte 0 is the low byte of word 0, the head count, now 2 against one input.
    inputs.params[0] = 2;
    cases.push_back({"X differs from the inputs", inputs, qxrtErrorIllegalCPUOperator, nullptr});
    Detection many = base;
    many.anchors = 129;
    cases.push_back({"I 129", many.Build(), qxrtErrorIllegalCPUOperator, nullptr});
    Detection no_classes = base;
    no_classes.classes = 0;
    cases.push_back({"C 0", no_classes.Build(), qxrtErrorIllegalCPUOperator, nullptr});
    Detection slots = base;
    slots.max_boxes = 4096;
    cases.push_back({"D 4096", slots.Build(), qxrtErrorIllegalCPUOperator, nullptr});
    Detection no_size = base;
    // With the flag clear the image size is zeroed, and the head is refused when it is gathered.
    no_size.flag_i = 0;
    cases.push_back({"flag I clear", no_size.Build(), qxrtErrorIllegalCPUOperator, nullptr});
    Segment narrow = base.Build();
    narrow.params[4 * 17] = 9;  // C 9: 24 + 4 + 9 bytes do not fit P = 32
    cases.push_back({"P too small", narrow, qxrtErrorIllegalCPUOperator, nullptr});
    Segment output = base.Build();
    // The output's valid c must be 5, the int16 fields of one record.
    output.outputs[0].valid[3] = 4;
    cases.push_back({"output valid c 4", output, qxrtErrorIllegalCPUOperator, nullptr});
    Segment past_m = base.Build();
    past_m.params[4 * 15] = 1;  // B[0] 1: anchor words 4 .. 7 of a 4-word M
    cases.push_back({"B[j] + I[j] past M", past_m, qxrtErrorIllegalCPUOperator, nullptr});
    Segment batches = base.Build();
    batches.inputs[0].valid[0] = batches.inputs[0].aligned[0] = 2;  // the output holds one
    cases.push_back(
        {"batches above the output's n", batches, qxrtErrorIllegalCPUOperator, nullptr});
    Segment no_output = base.Build();
    no_output.outputs.clear();  // no output handle to read
    cases.push_back({"no output", no_output, qxrtErrorIllegalCPUOperator, nullptr});
    for (const Case& c : cases) {
      const Outcome o = RunR31(c.s, {base.Input()});
      EXPECT_EQ(o.status, c.status) << c.what << "\n" << o.err;
      // Only the version refusal also prints an error line.
      if (c.line != nullptr) {
        EXPECT_TRUE(HasErrorLine(o.err, c.line)) << c.what << "\n" << o.err;
      }
    }
    // More records than the head's h x w holds: 9.
    std::vector<uint8_t> in = base.Input();
    // Rewrites the record count in the input's 16-byte header; 17 exceeds h x w and is refused
    // before any record is read.
    qxrt::Store<uint32_t>(in.data(), 0, 17);
    EXPECT_EQ(RunR31(base.Build(), {in}).status, qxrtErrorNumericOverflow);
  });
}

TEST(HostOpsDetection, FullCandidateSetsReplaceByTheGenerator) {
  // 5000 passing candidates of one class on a 16-pixel grid (no two boxes
  // overlap), scores with many ties, seed 0xACE1, two batches, D 4095.
  InChild([] {
    Detection d;
    d.max_boxes = 4095;
    d.seed = 0xACE1;
    d.height = d.width = 4096;
    std::vector<uint32_t> words = d.Words();
    words[23] = 16;  // G[0]: row stride (E and F are empty)
    words[25] = 16;  // H[0]: column stride
    // A 16-byte header followed by 5000 records of the helper's stride.
    std::vector<uint8_t> in(16 + 5000 * d.Stride(), 0);
    qxrt::Store<uint32_t>(in.data(), 0, 5000);
    for (uint32_t r = 0; r < 5000; ++r) {
      uint8_t* p = in.data() + 16 + r * d.Stride();
      // Row r / 50 and column r % 50 lay the records out on a 100 x 50 grid.
      qxrt::Store<int16_t>(p, 20, static_cast<int16_t>(r / 50));
      qxrt::Store<int16_t>(p, 22, static_cast<int16_t>(r % 50));
      // With one anchor, byte 28 = 24 + 4 is the first class score; scores cycle through 10 ..
      // 109, so many tie.
      p[28] = static_cast<uint8_t>(10 + (r * 7) % 100);
    }
    Segment s = d.Build();
    s.params = BytesOf(words);
    // h x w = 5000 admits all records, and n = 2 runs two batches over the same records.
    s.inputs[0].valid = {2, 100, 50, s.inputs[0].valid[3]};
    s.inputs[0].aligned = {2, 100, 50, s.inputs[0].aligned[3]};
    s.outputs[0].valid[0] = s.outputs[0].aligned[0] = 2;
    const Outcome o = RunR31(s, {in});
    ASSERT_EQ(o.status, qxrtSuccess) << o.err;

    // The oracle: append up to 4095, then replace the generator's slot.
    struct Cand {
      int32_t x1, y1, x2, y2, score;
    };
    std::vector<Cand> held;
    uint32_t state = 0xACE1;
    for (uint32_t r = 0; r < 5000; ++r) {
      const int32_t cy = 4 * 16 * static_cast<int32_t>(r / 50),
                    cx = 4 * 16 * static_cast<int32_t>(r % 50);
      // Boxes reach 30 quarter pixels each way from the centre and are clipped to 0 .. 4 * 4095
      // for a 4096-pixel image; centres 64 apart leave a gap from c + 30 to c + 34, so no two
      // overlap.
      auto clip = [](int32_t v) { return std::min(std::max(v, 0), 4 * 4095); };
      const Cand c = {clip(cx - 30), clip(cy - 30), clip(cx + 30), clip(cy + 30),
                      static_cast<int32_t>(10 + (r * 7) % 100)};
      if (held.size() < 4095) {
        held.push_back(c);
        continue;
      }
      // Mirrors LfsrNext: the slot comes from the state before the step, and slot 4095 drops the
      // candidate.
      const uint32_t slot = (state >> 2) & 0xFFF;
      state = (((state ^ (state >> 2) ^ (state >> 3) ^ (state >> 5)) & 1u) << 15) | (state >> 1);
      if (slot < 4095) held[slot] = c;
    }
    // Ranks the held set by descending score, ties kept in held order.
    std::stable_sort(held.begin(), held.end(),
                     [](const Cand& a, const Cand& b) { return a.score > b.score; });
    // The seed restarts the generator for each batch, so both batches must equal the same oracle.
    for (uint32_t b = 0; b < 2; ++b) {
      const uint8_t* batch = o.outputs[0].data() + b * 4096 * 16;
      // 4095 boxes give a header of 65520.
      EXPECT_EQ(qxrt::Load<uint16_t>(batch, 0), static_cast<uint16_t>(16 * 4095));
      for (uint32_t k = 0; k < 4095; ++k) {
        const uint8_t* p = batch + 16 * (k + 1);
        const Cand& c = held[k];
        ASSERT_EQ(qxrt::Load<int16_t>(p, 0), c.x1) << b << " " << k;
        ASSERT_EQ(qxrt::Load<int16_t>(p, 2), c.y1) << b << " " << k;
        ASSERT_EQ(qxrt::Load<int16_t>(p, 4), c.x2) << b << " " << k;
        ASSERT_EQ(qxrt::Load<int16_t>(p, 6), c.y2) << b << " " << k;
        ASSERT_EQ(p[8], static_cast<uint8_t>(c.score)) << b << " " << k;
        ASSERT_EQ(p[9], 1) << b << " " << k;
      }
    }
  });
}

TEST(HostOpsDetection, SplitBoardsAndFailingAllocations) {
  Detection d;
  d.positions = {{0, 0, {0, 0, 0, 0}, {40, 0}},
                 {0, 1, {1, -2, 3, -4}, {0, 30}},
                 {2, 2, {0, 0, 0, 0}, {25, 25}}};
  InChild([&] {
    Outcome o = RunR31(d.Build(), {d.Input()});
    ASSERT_EQ(o.status, qxrtSuccess) << o.err;
    const std::vector<uint8_t> unified = o.outputs[0];
    // Failing host allocations: 7, everything released.
    for (int fail_at = 0; fail_at < 16; ++fail_at) {
      Harness h(d.Build(), "R31");
      ASSERT_EQ(h.error, qxrtSuccess);
      h.WriteInput(0, d.Input());
      enumqxrtError status = qxrtSuccess;
      {
        MallocCounter counter;
        MallocCounter::fail_after = fail_at;
        vrt_testing::CaptureStderr([&] { status = h.Run(&qxrtRunCpuSegmentDetectionPostProcess); });
        EXPECT_EQ(MallocCounter::live, 0) << fail_at;
      }
      if (status == qxrtSuccess) {
        EXPECT_EQ(h.ReadOutput(0), unified);
        break;
      }
      EXPECT_EQ(status, qxrtErrorMemoryAllocationFail) << fail_at;
    }
    // A split board: staging views, the same result.
    qxrt_global_config_t config = {};
    config.march = QXRT_MARCH_R31;
    config.use_memory_pool = 1;
    ASSERT_EQ(qxrtSetGlobalConfig(&config), qxrtSuccess);
    // With a split address space the kernel works through staging views and only committed records
    // come back, so the output must still match.
    qxrtInternalSetSplitAddressSpaceForTest(1);
    o = RunR31(d.Build(), {d.Input()});
    ASSERT_EQ(o.status, qxrtSuccess) << o.err;
    EXPECT_EQ(o.outputs[0], unified);
  });
}

TEST(HostOpsDetection, MajorVersionAboveThreeIsRefusedOnEntry) {
  // The loader admits only major 3: the record is patched after loading.
  InChild([] {
    Detection d;
    d.positions = {{0, 0, {0, 0, 0, 0}, {40, 0}}};
    Harness h(d.Build(), "R31");
    ASSERT_EQ(h.error, qxrtSuccess);
    h.WriteInput(0, d.Input());
    ri_run_test::Poke<uint8_t>(h.segment() + offsetof(qxrt_segment_info_t, op_major), 4);
    enumqxrtError status = qxrtSuccess;
    const std::string err =
        vrt_testing::CaptureStderr([&] { status = h.Run(&qxrtRunCpuSegmentDetectionPostProcess); });
    // The entry point refuses it before reading any input.
    EXPECT_EQ(status, qxrtErrorIncompatibleVersion);
    EXPECT_TRUE(HasErrorLine(err, "Unsupported version of DetectionPostProcess")) << err;
  });
}

TEST(HostOpsDetection, LfsrPeriods) {
  qxrt_dpp_nms_t nms;
  qxrtInternalInitDppNms(&nms);
  // Each seed must come back after 65535 steps, the full cycle of nonzero 16-bit states.
  for (uint32_t seed : {1u, 0xACE1u, 65535u}) {
    nms.state = seed;
    uint32_t steps = 0;
    do {
      nms.lfsr_next(&nms);
      ++steps;
    } while (nms.state != seed && steps < 70000);
    EXPECT_EQ(steps, 65535u) << seed;
  }
  qxrtInternalInitDppNms(&nms);
  EXPECT_EQ(nms.state, 0x7FFFFFFFu);
  // Fifteen steps shift the initial state's bits above bit 15 out, leaving a 16-bit state that
  // must lie on the same full cycle.
  for (int k = 0; k < 15; ++k) nms.lfsr_next(&nms);
  EXPECT_LT(nms.state, 0x10000u);
  const uint32_t start = nms.state;
  uint32_t steps = 0;
  do {
    nms.lfsr_next(&nms);
    ++steps;
  } while (nms.state != start && steps < 70000);
  EXPECT_EQ(steps, 65535u);
}

TEST(HostOpsDetection, RanksArePermutationsByScore) {
  qxrt_dpp_nms_t nms;
  qxrtInternalInitDppNms(&nms);
  std::mt19937 rng(5);
  std::vector<qxrt_detection_candidate_t> c(4095);
  std::vector<uint32_t> order(4095), expected(4095);
  std::vector<int32_t> scratch(4095);
  for (int trial = 0; trial < 300; ++trial) {
    // n ranges over 0 .. 4095, and spread sets how many distinct scores occur: spread 1 makes
    // every score -128, one single tie.
    const uint32_t n = rng() % 4096;
    const int spread = 1 + static_cast<int>(rng() % 256);
    for (uint32_t i = 0; i < n; ++i) c[i].score = static_cast<int32_t>(rng() % spread) - 128;
    for (int stable : {0, 1}) {
      ASSERT_EQ(nms.rank(&nms, c.data(), n, stable, order.data(), scratch.data()), qxrtSuccess);
      std::vector<uint32_t> sorted(order.begin(), order.begin() + n);
      std::sort(sorted.begin(), sorted.end());
      for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i);
      // Both paths must give a permutation in non-increasing score order; only the stable path
      // must also keep ties in index order.
      for (uint32_t i = 1; i < n; ++i) ASSERT_GE(c[order[i - 1]].score, c[order[i]].score);
      if (stable != 0) {
        for (uint32_t i = 0; i < n; ++i) expected[i] = i;
        std::stable_sort(expected.begin(), expected.begin() + n,
                         [&](uint32_t a, uint32_t b) { return c[a].score > c[b].score; });
        ASSERT_TRUE(std::equal(order.begin(), order.begin() + n, expected.begin()));
      }
    }
  }
}

TEST(HostOpsDetection, DecodeAtTheExtremesIsDefined) {
  qxrt_dpp_nms_t nms;
  qxrtInternalInitDppNms(&nms);
  nms.centre_shift = 31;
  nms.size_shift = 31;
  // Largest shifts, huge strides and anchors, and a table of all-ones words push every
  // intermediate to its limits; the clamped results must still land in range.
  nms.stride_y = nms.stride_x = 1 << 20;
  nms.image_height = nms.image_width = 4096;
  std::vector<uint32_t> table(256, 0xFFFFFFFFu);
  const int32_t anchor[4] = {INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN};
  for (uint8_t clip : {0, 1}) {
    nms.clip = clip;
    for (int8_t d : {static_cast<int8_t>(-128), static_cast<int8_t>(127)}) {
      const int8_t deltas[4] = {d, d, d, d};
      qxrt_detection_candidate_t box = {};
      // Row 32767 and column -32768 are the extremes of the int16 fields a record carries.
      nms.decode_boxes(&nms, anchor, 32767, -32768, deltas, table.data(), &box);
      const int32_t hi = clip ? 4 * 4095 : 32764, lo = clip ? 0 : -32768;
      for (int32_t v : {box.x1, box.y1, box.x2, box.y2}) {
        EXPECT_GE(v, lo);
        EXPECT_LE(v, hi);
      }
    }
  }
}

}  // namespace
