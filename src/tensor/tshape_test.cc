/*
 * Unit tests for TShape and the element-type size table: printing and ProdSize over a table of
 * shapes, the all-ones count constructor, element-wise equality, independent copies, and how
 * Assign moves extents between the inline buffer and the heap array. ShapeProbe exposes the
 * protected storage fields so the tests can check where the extents live and what capacity is
 * reported.
 */
#include "tensor/tshape.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace vanto {
namespace dnn {
namespace {

// Exposes the storage fields so the small-buffer rules can be checked.
class ShapeProbe : public TShape {
 public:
  using TShape::TShape;
  uint32_t capacity() const { return capacity_; }
  const unsigned int* heap() const { return heap_data_; }
  // data() returns the inline buffer for four or fewer extents, so comparing begin() with it tells
  // which storage is in use.
  bool is_inline() const { return begin() == inline_data_; }
};

std::string Print(const TShape& s) {
  std::ostringstream os;
  os << s;
  return os.str();
}

// ProdSize multiplies in unsigned 32-bit arithmetic, so 65536 × 65536 = 2^32 wraps to 0; a zero
// extent also gives 0, and the empty shape gives the empty product 1.
TEST(TShapeTest, PrintsAndMultipliesExtents) {
  struct Case {
    TShape shape;
    const char* text;
    unsigned int prod;
  } cases[] = {
      {TShape(), "()", 1},
      {TShape{7}, "(7,)", 7},
      {TShape{2, 3}, "(2,3)", 6},
      {TShape{1, 3, 224, 224}, "(1,3,224,224)", 150528},
      {TShape{1, 2, 3, 4, 5, 6}, "(1,2,3,4,5,6)", 720},
      {TShape{65536, 65536}, "(65536,65536)", 0},  // wraps modulo 2^32
      {TShape{3, 0, 2}, "(3,0,2)", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Print(c.shape), c.text);
    EXPECT_EQ(c.shape.ProdSize(), c.prod) << c.text;
  }
}

TEST(TShapeTest, CountConstructorGivesOnes) {
  EXPECT_EQ(Print(TShape(3u)), "(1,1,1)");
  ShapeProbe big(6u);
  EXPECT_EQ(Print(big), "(1,1,1,1,1,1)");
  EXPECT_EQ(big.capacity(), 6u);
  EXPECT_FALSE(big.is_inline());
}

TEST(TShapeTest, EqualityNeedsSameDimensionsInOrder) {
  EXPECT_NE(TShape{6}, (TShape{2, 3}));
  EXPECT_NE((TShape{1, 3}), (TShape{3, 1}));
  EXPECT_EQ((TShape{2, 3}), (TShape{2, 3}));
  EXPECT_EQ(TShape(), TShape());
  EXPECT_EQ((TShape{1, 2, 3, 4, 5}), (TShape{1, 2, 3, 4, 5}));
  EXPECT_NE((TShape{1, 2, 3, 4, 5}), (TShape{1, 2, 3, 4, 6}));
}

TEST(TShapeTest, AssignMovesBetweenInlineAndHeap) {
  ShapeProbe s{1, 2, 3, 4, 5};
  ASSERT_FALSE(s.is_inline());
  EXPECT_EQ(s.capacity(), 5u);
  const unsigned int* first_heap = s.heap();

  const unsigned int three[] = {7, 8, 9};
  // Shrinking to three extents switches to the inline buffer and resets capacity to 4, but the
  // five-element heap array stays allocated.
  s.Assign(three, three + 3);
  EXPECT_TRUE(s.is_inline());
  EXPECT_EQ(s.capacity(), 4u);
  EXPECT_EQ(Print(s), "(7,8,9)");
  EXPECT_EQ(s.heap(), first_heap) << "the heap array is kept for reuse";

  const unsigned int six[] = {1, 2, 3, 4, 5, 6};
  // Capacity now reads 4, so six extents allocate a new array of 6 and free the kept one.
  s.Assign(six, six + 6);
  EXPECT_FALSE(s.is_inline());
  EXPECT_EQ(s.capacity(), 6u);
  EXPECT_EQ(Print(s), "(1,2,3,4,5,6)");

  const unsigned int five[] = {5, 4, 3, 2, 1};
  const unsigned int* six_heap = s.heap();
  // Five extents fit capacity 6 but exceed the inline 4, so the existing heap array is reused.
  s.Assign(five, five + 5);
  EXPECT_EQ(s.heap(), six_heap) << "fits the existing heap array";
  EXPECT_EQ(s.capacity(), 6u);
  EXPECT_EQ(Print(s), "(5,4,3,2,1)");
}

TEST(TShapeTest, CopiesAreIndependent) {
  ShapeProbe a{1, 2, 3, 4, 5, 6, 7};
  ShapeProbe b(a);
  EXPECT_EQ(b, a);
  EXPECT_NE(b.heap(), a.heap());
  EXPECT_EQ(b.capacity(), 7u);
  b[0] = 9;
  EXPECT_EQ(a[0], 1u);
  TShape c;
  c = a;
  c = c;  // self-assignment keeps the extents
  EXPECT_EQ(Print(c), "(1,2,3,4,5,6,7)");
}

TEST(TShapeTest, TypeSizes) {
  const uint64_t expected[] = {1, 1, 1, 2, 2, 4, 4, 8, 8, 2, 4, 8, 0};
  for (int t = 0; t < kTypeFlagCount; ++t) EXPECT_EQ(TypeSize[t], expected[t]) << t;
  EXPECT_EQ(TypeSize[kUnused], 0u);
  EXPECT_EQ(TypeSizeOf(-1), 0u);
  EXPECT_EQ(TypeSizeOf(13), 0u);
  EXPECT_EQ(TypeSizeOf(kFloat64), 8u);
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
