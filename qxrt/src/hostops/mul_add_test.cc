// Multiply-add with shifts.
#include <random>

#include "hostops/hostops_test_util.h"

namespace {

using namespace hostops_test;

// The rule in 64-bit arithmetic, wrapped to 32 bits at each step.
int32_t Shifted(int64_t v, int8_t k) {
  // Keeps the low 32 bits of v as a signed value, so a 64-bit product or sum wraps here just as
  // the operator's 32-bit steps do; for example 65536 * 65536 = 2^32 becomes 0.
  const int32_t x = static_cast<int32_t>(static_cast<uint32_t>(v));
  // A non-negative k is a sign-keeping right shift by k modulo 32: 33 shifts by 1, and -7 >> 1
  // gives -4, which rounds toward minus infinity.
  if (k >= 0) return x >> (k % 32);
  // A negative k shifts left by -k modulo 32. The negation happens after promotion to int, so -128
  // gives 128 and an amount of 0, and -33 gives an amount of 1.
  const int amount = (-k) % 32;
  // The left shift runs on the unsigned 64-bit image of x and keeps only the low 32 bits. Bits
  // pushed past bit 31 are dropped without signed overflow, so INT32_MIN shifted left by 1 becomes
  // 0.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(x) << amount));
}
// Reference for one output element: p is a * b shifted by s1, q is c shifted by s2, and the result
// is p + q shifted by s3, with each step wrapped to 32 bits. For 3, 5, 16 with shifts -1, 2, 1: p
// = 15 << 1 = 30, q = 16 >> 2 = 4, and the result is 34 >> 1 = 17.
int32_t Rule(int32_t a, int32_t b, int32_t c, int8_t s1, int8_t s2, int8_t s3) {
  const int32_t p = Shifted(int64_t{a} * b, s1);
  const int32_t q = Shifted(c, s2);
  // The sum is formed in 64 bits and wraps only inside Shifted. With 65535 * 65537 = 2^32 - 1, the
  // product wraps to -1, and -1 + INT32_MAX gives INT32_MAX - 1.
  return Shifted(int64_t{p} + q, s3);
}

// Operands A, B, C of int32 with given dimensions, shifts (1, 1, 1, C).
struct MulAdd {
  // Output dimensions in (N, H, W, C) order. The default (1, 2, 2, 3) is also every operand's
  // default, and out[3] sets how many values each shift tensor must hold.
  std::array<uint32_t, 4> out{1, 2, 2, 3};
  std::array<uint32_t, 4> a{1, 2, 2, 3}, b{1, 2, 2, 3}, c{1, 2, 2, 3};
  // Operand values in NHWC order, one per element of the matching dimensions, which is the order
  // Oracle indexes them in.
  std::vector<int32_t> va, vb, vc;
  // Shifts per output channel, each needing out[3] entries; Oracle reads s1[ch], s2[ch] and
  // s3[ch].
  std::vector<int8_t> s1, s2, s3;
  uint32_t out_type = QXRT_ELEMENT_INT32;
  // When set, the segment has no B input and A is used as both factors, giving five inputs instead
  // of six.
  bool square = false;

  // Inputs go in the order A, B (unless square), C, s1, s2, s3. Tests that patch inputs[4] or
  // inputs[5] rely on this, since in the six-input form those are the s2 and s3 slots.
  Segment Build() const {
    Segment s;
    s.type = 2;
    s.inputs.push_back(Tensor("A", a, QXRT_ELEMENT_INT32));
    if (!square) s.inputs.push_back(Tensor("B", b, QXRT_ELEMENT_INT32));
    s.inputs.push_back(Tensor("C", c, QXRT_ELEMENT_INT32));
    for (const char* name : {"s1", "s2", "s3"})
      s.inputs.push_back(Tensor(name, {1, 1, 1, out[3]}, QXRT_ELEMENT_INT8));
    s.outputs = {Tensor("out", out, out_type)};
    return s;
  }
  // The byte buffers follow the same order Build declares the inputs, skipping B when square; any
  // other order would hand one operand's bytes to another.
  std::vector<std::vector<uint8_t>> Inputs() const {
    std::vector<std::vector<uint8_t>> in = {BytesOf(va)};
    if (!square) in.push_back(BytesOf(vb));
    for (const auto& v : {BytesOf(vc), BytesOf(s1), BytesOf(s2), BytesOf(s3)}) in.push_back(v);
    return in;
  }
  // The broadcast oracle over the output's dimensions.
  std::vector<int32_t> Oracle() const {
    std::vector<int32_t> r;
    // Reads one operand at an output position with broadcasting: any dimension of size 1 is
    // indexed at 0. For C of (1, 2, 2, 1) at n 1, h 1, w 0, ch 2, the index is ((0 * 2 + 1) * 2 +
    // 0) * 1 + 0 = 2.
    auto at = [](const std::array<uint32_t, 4>& d, const std::vector<int32_t>& v, uint32_t n,
                 uint32_t h, uint32_t w, uint32_t ch) {
      const uint32_t bn = d[0] == 1 ? 0 : n, bh = d[1] == 1 ? 0 : h, bw = d[2] == 1 ? 0 : w,
                     bc = d[3] == 1 ? 0 : ch;
      return v[((bn * d[1] + bh) * d[2] + bw) * d[3] + bc];
    };
    // Expected values are produced in the same flat NHWC order as the operator output they are
    // compared with.
    for (uint32_t n = 0; n < out[0]; ++n)
      for (uint32_t h = 0; h < out[1]; ++h)
        for (uint32_t w = 0; w < out[2]; ++w)
          for (uint32_t ch = 0; ch < out[3]; ++ch)
            r.push_back(Rule(at(a, va, n, h, w, ch),
                             square ? at(a, va, n, h, w, ch) : at(b, vb, n, h, w, ch),
                             at(c, vc, n, h, w, ch), s1[ch], s2[ch], s3[ch]));
    return r;
  }
};

// One-element case: every dimension is 1, so each operand and each shift holds exactly one value.
MulAdd Single(int32_t a, int32_t b, int32_t c, int8_t s1, int8_t s2, int8_t s3) {
  MulAdd m;
  m.out = m.a = m.b = m.c = {1, 1, 1, 1};
  m.va = {a};
  m.vb = {b};
  m.vc = {c};
  m.s1 = {s1};
  m.s2 = {s2};
  m.s3 = {s3};
  return m;
}

TEST(HostOpsMulAdd, ScalarCases) {
  // Each row gives a, b, c, the three shifts and the expected value, and its note names the step
  // that decides it. The sixth row wraps twice, through the product and then through the sum.
  const struct {
    int32_t a, b, c;
    int8_t s1, s2, s3;
    int32_t expected;
  } kCases[] = {
      {3, 5, 16, -1, 2, 1, 17},                           // p' 30, q' 4
      {-7, 1, 0, 1, 0, 0, -4},                            // rounds toward minus infinity
      {3, 1, 0, -33, 0, 0, 6},                            // -33: left by 1
      {1, 1, 0, 33, 0, 0, 0},                             // 33: right by 1
      {65536, 65536, 0, 0, 0, 0, 0},                      // the product wraps
      {65535, 65537, INT32_MAX, 0, 0, 0, INT32_MAX - 1},  // and so does the sum
      {INT32_MIN, 1, 0, -1, 0, 0, 0},                     // a left shift wraps
      {1, 1, 0, -128, 0, 0, 1},                           // -128: 0 modulo 32
  };
  // Each expected value is checked against both the operator and Rule, so the table also pins down
  // the reference that the randomized tests depend on.
  for (const auto& c : kCases) {
    const MulAdd m = Single(c.a, c.b, c.c, c.s1, c.s2, c.s3);
    const Outcome o = RunSegment(m.Build(), m.Inputs());
    ASSERT_EQ(o.status, qxrtSuccess) << o.err;
    EXPECT_EQ(ValuesOf<int32_t>(o.outputs[0]), (std::vector<int32_t>{c.expected}))
        << c.a << " " << c.b << " " << c.c;
    EXPECT_EQ(Rule(c.a, c.b, c.c, c.s1, c.s2, c.s3), c.expected);
  }
}

TEST(HostOpsMulAdd, BroadcastsAndSquares) {
  // A fixed seed keeps the random cases repeatable.
  std::mt19937 rng(3);
  std::uniform_int_distribution<int32_t> value(-100000, 100000);
  // Shifts from -40 to 40 cross the modulo-32 wrap in both directions for s1 and s2.
  std::uniform_int_distribution<int> shift(-40, 40);
  auto fill = [&](MulAdd* m) {
    auto count = [](const std::array<uint32_t, 4>& d) { return d[0] * d[1] * d[2] * d[3]; };
    m->va.resize(count(m->a));
    m->vb.resize(count(m->b));
    m->vc.resize(count(m->c));
    for (auto* v : {&m->va, &m->vb, &m->vc})
      for (int32_t& x : *v) x = value(rng);
    for (auto* s : {&m->s1, &m->s2}) {
      s->resize(m->out[3]);
      for (int8_t& x : *s) x = static_cast<int8_t>(shift(rng));
    }
    m->s3.resize(m->out[3]);
    // s3 is masked to 0..31 because a negative final shift makes the operator refuse the segment,
    // as the refusal and kernel tests show.
    for (int8_t& x : m->s3) x = static_cast<int8_t>(shift(rng) & 31);
  };
  // Cases 1 to 4 keep the (1, 2, 2, 3) default output. Case 1 uses one B value for everything,
  // case 2 uses one C per position, case 3 broadcasts B and C along different axes, and case 4
  // drops B.
  std::vector<MulAdd> cases(5);
  cases[0].out = cases[0].a = cases[0].b = cases[0].c = {2, 3, 4, 5};
  cases[1].b = {1, 1, 1, 1};  // one value multiplies everything
  cases[2].c = {1, 2, 2, 1};  // one addend per position
  cases[3].out = cases[3].a = {2, 2, 3, 4};
  cases[3].b = {2, 1, 3, 1};
  cases[3].c = {1, 2, 1, 4};
  cases[4].square = true;  // five inputs: B is A
  for (MulAdd& m : cases) {
    fill(&m);
    const Outcome o = RunSegment(m.Build(), m.Inputs());
    ASSERT_EQ(o.status, qxrtSuccess) << o.err;
    EXPECT_EQ(ValuesOf<int32_t>(o.outputs[0]), m.Oracle());
  }
}

TEST(HostOpsMulAdd, SaturatesLaysOutAndSwaps) {
  // 300 does not fit int8, so it saturates to 127 instead of wrapping to 44.
  MulAdd m = Single(300, 1, 0, 0, 0, 0);
  m.out_type = QXRT_ELEMENT_INT8;
  Outcome o = RunSegment(m.Build(), m.Inputs());
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  EXPECT_EQ(static_cast<int8_t>(o.outputs[0][0]), 127);
  m = Single(-40000, 1, 0, 0, 0, 0);
  // -40000 saturates to the int16 minimum, -32768.
  m.out_type = QXRT_ELEMENT_INT16;
  o = RunSegment(m.Build(), m.Inputs());
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  EXPECT_EQ(ValuesOf<int16_t>(o.outputs[0]), (std::vector<int16_t>{-32768}));

  // A big-endian int32 output stores every value byte-reversed.
  m = Single(0x01020304, 1, 0, 0, 0, 0);
  Segment s = m.Build();
  s.outputs[0].flags = QXRT_FEATURE_FLAG_BIG_ENDIAN;
  o = RunSegment(s, m.Inputs());
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  // 0x01020304 comes out as bytes 1, 2, 3, 4, most significant first.
  EXPECT_EQ(o.outputs[0], (std::vector<uint8_t>{1, 2, 3, 4}));

  // Padded, blocked output: zeros in the padding, values where the layout
  // puts them.
  m = MulAdd();
  // One row of two positions by three channels. B is all ones, C is all zeros and every shift is
  // 0, so each output equals A.
  m.out = m.a = m.b = m.c = {1, 1, 2, 3};
  m.va = {1, 2, 3, 4, 5, 6};
  m.vb = std::vector<int32_t>(6, 1);
  m.vc = std::vector<int32_t>(6, 0);
  m.s1 = m.s2 = m.s3 = {0, 0, 0};
  m.out_type = QXRT_ELEMENT_INT8;
  s = m.Build();
  // In this blocked layout with aligned (1, 1, 8, 4), one block of 8 positions by 4 channels fills
  // 32 bytes, and element (w, c) sits at byte w * 4 + c.
  s.outputs[0].layout = NHCW_8W4C;
  s.outputs[0].aligned = {1, 1, 8, 4};
  o = RunSegment(s, m.Inputs());
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  std::vector<uint8_t> expected(32, 0);
  for (int w = 0; w < 2; ++w)
    for (int c = 0; c < 3; ++c) expected[w * 4 + c] = static_cast<uint8_t>(m.va[w * 3 + c]);
  EXPECT_EQ(o.outputs[0], expected);
}

TEST(HostOpsMulAdd, RefusalsAndTheirLines) {
  // Each case changes one thing from this valid one-element segment.
  const MulAdd base = Single(1, 1, 1, 0, 0, 0);
  struct Case {
    const char* what;
    Segment segment;
    std::vector<std::vector<uint8_t>> inputs;
    const char* line;  // nullptr: no error line
  };
  std::vector<Case> cases;
  // Dropping the last two inputs leaves A, B, C and s1, four in all. No input bytes are passed
  // because the count alone gets the segment refused.
  Segment four = base.Build();
  four.inputs.pop_back();
  four.inputs.pop_back();
  cases.push_back({"four inputs",
                   four,
                   {},
                   "mul_add_with_shift should have 6 or 5(for square) input, bug got 4 instead."});
  Segment two_outputs = base.Build();
  two_outputs.outputs.push_back(two_outputs.outputs[0]);
  cases.push_back({"two outputs", two_outputs, base.Inputs(),
                   "mul_add_with_shift should have 1 output, but got 2 instead."});
  Segment int16_shift = base.Build();
  // In the six-input order inputs[4] is s2, which is the name the expected line reports.
  int16_shift.inputs[4].type = QXRT_ELEMENT_INT16;
  cases.push_back(
      {"int16 shift", int16_shift, base.Inputs(), "shift feature [s2] should be int8, not int16"});
  Segment float_output = base.Build();
  float_output.outputs[0].type = QXRT_ELEMENT_FLOAT32;
  cases.push_back({"float32 output", float_output, base.Inputs(), "invalid element type float32"});
  MulAdd negative = base;
  // Two channels, with s3 negative only in the second. This is refused without any formatted error
  // line.
  negative.out = negative.a = negative.b = negative.c = {1, 1, 1, 2};
  negative.va = negative.vb = negative.vc = {1, 1};
  negative.s1 = negative.s2 = {0, 0};
  negative.s3 = {0, -1};
  cases.push_back({"s3 -1 in one channel", negative.Build(), negative.Inputs(), nullptr});
  MulAdd mismatch = base;
  // B's H of 3 is neither 1 nor the output's 4, so it cannot broadcast.
  mismatch.out = mismatch.a = mismatch.c = {1, 4, 1, 1};
  mismatch.b = {1, 3, 1, 1};
  mismatch.va = mismatch.vc = {1, 1, 1, 1};
  mismatch.vb = {1, 1, 1};
  cases.push_back({"B with H 3 against 4", mismatch.Build(), mismatch.Inputs(), nullptr});
  MulAdd narrow_a = base;
  // A keeps base's one-element shape while the output has two channels; an A with one channel is
  // refused.
  narrow_a.out = narrow_a.b = narrow_a.c = {1, 1, 1, 2};
  narrow_a.vb = narrow_a.vc = {1, 1};
  narrow_a.s1 = narrow_a.s2 = narrow_a.s3 = {0, 0};
  cases.push_back({"A with one channel", narrow_a.Build(), narrow_a.Inputs(), nullptr});
  MulAdd short_shift = base;
  short_shift.out = short_shift.a = short_shift.b = short_shift.c = {1, 1, 1, 2};
  short_shift.va = short_shift.vb = short_shift.vc = {1, 1};
  short_shift.s1 = short_shift.s2 = short_shift.s3 = {0, 0};
  Segment short_shift_segment = short_shift.Build();
  // The s3 tensor is declared with one value while the output has two channels; the input bytes
  // still carry two values.
  short_shift_segment.inputs[5] = Tensor("s3", {1, 1, 1, 1}, QXRT_ELEMENT_INT8);
  cases.push_back(
      {"shift with Cout - 1 values", short_shift_segment, short_shift.Inputs(), nullptr});
  // Every case must fail with qxrtErrorIllegalCPUOperator. A case with a line must log that line,
  // and the others must log no error line at all.
  for (const Case& c : cases) {
    const Outcome o = RunSegment(c.segment, c.inputs);
    EXPECT_EQ(o.status, qxrtErrorIllegalCPUOperator) << c.what;
    if (c.line != nullptr) {
      EXPECT_TRUE(HasErrorLine(o.err, c.line)) << c.what << "\n" << o.err;
    } else {
      EXPECT_FALSE(HasAnyErrorLine(o.err)) << c.what << "\n" << o.err;
    }
    // After a refusal every output must still read as all 0xEE bytes, so nothing is written back.
    for (const auto& out : o.outputs) EXPECT_TRUE(AllBytes(out, 0xEE)) << c.what;
  }
}

TEST(HostOpsMulAdd, WideChannelsAcrossShiftBlocks) {
  // 1030 channels over 3 positions, B broadcast along c, C along w.
  const uint32_t channels = 1030;
  // A shares out's dimensions. B (1, 1, 3, 1) repeats one value across channels and C (1, 1, 1,
  // 1030) repeats one row across positions, so r[w * 1030 + k] uses b[w] and c[k].
  const qxrt_dimension_t out = {1, 1, 3, channels}, b_dims = {1, 1, 3, 1},
                         c_dims = {1, 1, 1, channels};
  std::mt19937 rng(21);
  std::vector<int32_t> a(3 * channels), b(3), c(channels), r(3 * channels, 0);
  // Full-range raw values make products and sums wrap often.
  for (int32_t& v : a) v = static_cast<int32_t>(rng());
  for (int32_t& v : b) v = static_cast<int32_t>(rng());
  for (int32_t& v : c) v = static_cast<int32_t>(rng());
  std::vector<int8_t> s1(channels), s2(channels), s3(channels);
  for (uint32_t k = 0; k < channels; ++k) {
    s1[k] = static_cast<int8_t>(rng());
    s2[k] = static_cast<int8_t>(rng());
    // s3 stays within 0..127: never negative, but often past 31, so the modulo of the final shift
    // is exercised. s1 and s2 take any int8 value.
    s3[k] = static_cast<int8_t>(rng() & 0x7F);
  }
  // The arguments are A and its dimensions, B and C each with theirs, the three shift arrays, the
  // result buffer and the output dimensions.
  ASSERT_EQ(qxrtCalculateMulAddWithShift(a.data(), out, b.data(), b_dims, c.data(), c_dims,
                                         s1.data(), s2.data(), s3.data(), r.data(), out),
            qxrtSuccess);
  for (uint32_t w = 0; w < 3; ++w)
    for (uint32_t k = 0; k < channels; ++k)
      ASSERT_EQ(r[w * channels + k], Rule(a[w * channels + k], b[w], c[k], s1[k], s2[k], s3[k]))
          << w << " " << k;
  // A negative final shift at channel 700: only position 0's first 700
  // channels are written.
  s3[700] = -3;
  std::fill(r.begin(), r.end(), -9);
  // The refusal logs to stderr, and CaptureStderr collects that text so it does not reach the test
  // output.
  vrt_testing::CaptureStderr([&] {
    EXPECT_EQ(qxrtCalculateMulAddWithShift(a.data(), out, b.data(), b_dims, c.data(), c_dims,
                                           s1.data(), s2.data(), s3.data(), r.data(), out),
              qxrtErrorIllegalCPUOperator);
  });
  // Position 0 is written up to channel 699 and matches Rule with b[0]. Index 700 and everything
  // after it, including positions 1 and 2, keep the -9 fill.
  for (uint32_t k = 0; k < 3 * channels; ++k)
    ASSERT_EQ(r[k], k < 700 ? Rule(a[k], b[0], c[k], s1[k], s2[k], s3[k]) : -9) << k;
}

TEST(HostOpsMulAdd, KernelStopsAtTheFirstNegativeFinalShift) {
  const std::vector<int32_t> a = {1, 2, 3, 4}, one = {1, 1, 1, 1}, zero = {0, 0, 0, 0};
  // Only channel 2 has a negative final shift. With B all ones, C zero and zero shifts, each
  // written output equals A.
  const std::vector<int8_t> s = {0, 0, 0, 0}, s3 = {0, 0, -1, 0};
  std::vector<int32_t> result(4, -9);
  const qxrt_dimension_t d = {1, 1, 1, 4};
  std::string err = vrt_testing::CaptureStderr([&] {
    EXPECT_EQ(qxrtCalculateMulAddWithShift(a.data(), d, one.data(), d, zero.data(), d, s.data(),
                                           s.data(), s3.data(), result.data(), d),
              qxrtErrorIllegalCPUOperator);
  });
  // Channels 0 and 1 are written, while channel 2 and the valid channel 3 after it keep -9. The
  // kernel returns at the first negative s3 instead of skipping that channel.
  EXPECT_EQ(result, (std::vector<int32_t>{1, 2, -9, -9}));
}

}  // namespace
