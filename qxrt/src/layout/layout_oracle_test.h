// Independent model of the layout rules for the tests: the layout names,
// the rule that derives a row from a name, and the addressing rule written
// out step by step. Shares nothing with the library's table or helpers.
#ifndef QXRT_LAYOUT_LAYOUT_ORACLE_TEST_H_
#define QXRT_LAYOUT_LAYOUT_ORACLE_TEST_H_

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace layout_oracle {

// A name's position in this table is its layout enum value; the tests cast an index straight to
// qxrt_layout_type_t. Each name is four order letters and an underscore, followed by either NATIVE
// or an optional ZHW token, a block spec and optional suffix tokens, all separated by underscores.
constexpr const char* kNames[301] = {
    "NHWC_NATIVE",
    "NHCW_NATIVE",
    "NCHW_NATIVE",
    "NCHW_2N32C",
    "NCHW_2N32C_2PEN",
    "NCHW_2N32C_4PEN",
    "NHWC_4W4C_2PEC",
    "NHWC_16C_2PEC",
    "NHWC_4C_2PEC",
    "NHWC_4N4C_2PEN",
    "NHWC_8N_2PEN",
    "NHWC_4N16C_2PEN",
    "NHWC_4N_2PEN",
    "NHCW_32C",
    "NHCW_8W4C",
    "NHCW_8W4C_S2D",
    "NHCW_16W16C",
    "NHCW_16W16C_S2D",
    "NCHW_8C",
    "NCHW_8N4C",
    "NCHW_16N",
    "NCHW_8N32C",
    "NCHW_8N8W4C",
    "NHWC_4N",
    "NHCW_64W",
    "NHCW_64W_2PEN",
    "NHCW_64W_4PEN",
    "NHCW_64W_8PEN",
    "NHCW_32W2C",
    "NHCW_32W2C_2PEN",
    "NHCW_32W2C_4PEN",
    "NHCW_32W2C_8PEN",
    "NHCW_2H4W",
    "NHCW_2H4W_2PEW",
    "NHCW_2H4W_4PEW",
    "NHCW_2H4W_8PEW",
    "NHCW_2H4W_2PEN",
    "NHCW_2H4W_4PEN",
    "NHCW_2H4W_8PEN",
    "NHCW_2H2W2C",
    "NHCW_2H2W2C_2PEW",
    "NHCW_2H2W2C_4PEW",
    "NHCW_2H2W2C_8PEW",
    "NHCW_2H2W2C_2PEN",
    "NHCW_2H2W2C_4PEN",
    "NHCW_2H2W2C_8PEN",
    "NHCW_4H4W8C",
    "NHCW_4H4W8C_2PEN",
    "NHCW_4H4W8C_4PEN",
    "NHCW_4H4W8C_8PEN",
    "NHCW_4H4W8C_2PEW",
    "NHCW_4H4W8C_4PEW",
    "NHCW_4H4W8C_8PEW",
    "NHCW_4H4W8C_2PEC",
    "NHCW_4H4W8C_4PEC",
    "NHCW_4H4W8C_8PEC",
    "NHCW_32C_2PEC",
    "NHCW_32C_4PEC",
    "NHCW_32C_8PEC",
    "NHCW_32C_2PEN",
    "NHCW_32C_4PEN",
    "NHCW_32C_8PEN",
    "NHCW_4W8C",
    "NHCW_4W8C_2PEW",
    "NHCW_4W8C_4PEW",
    "NHCW_4W8C_8PEW",
    "NHCW_4W8C_2PEN",
    "NHCW_4W8C_4PEN",
    "NHCW_4W8C_8PEN",
    "NHCW_4W8C_2PEC",
    "NHCW_4W8C_4PEC",
    "NHCW_4W8C_8PEC",
    "NHCW_8W8C",
    "NHCW_8W8C_2PEC",
    "NHCW_8W8C_4PEC",
    "NHCW_8W8C_8PEC",
    "NHCW_8W8C_2PEN",
    "NHCW_8W8C_4PEN",
    "NHCW_8W8C_8PEN",
    "NCWH_ZHW_8N8C",
    "NCWH_ZHW_4N8C_2PEN",
    "NCWH_ZHW_2N8C_4PEN",
    "NCWH_ZHW_8C_8PEN",
    "NCWH_ZHW_64N",
    "NCWH_ZHW_32N_2PEN",
    "NCWH_ZHW_16N_4PEN",
    "NCWH_ZHW_8N_8PEN",
    "NCWH_ZHW_16N4C",
    "NCWH_ZHW_8N4C_2PEN",
    "NCWH_ZHW_4N4C_4PEN",
    "NCWH_ZHW_2N4C_8PEN",
    "NCHW_32N16C",
    "NCHW_32N16C_2PEN",
    "NCHW_32N16C_4PEN",
    "NCHW_32N16C_8PEN",
    "NCHW_32N2W8C",
    "NCHW_32N2W8C_2PEN",
    "NCHW_32N2W8C_4PEN",
    "NCHW_32N2W8C_8PEN",
    "NCHW_8N",
    "NCWH_ZHW_8N",
    "NCWH_ZHW_4N_2PEN",
    "NCWH_ZHW_2N_4PEN",
    "NCWH_ZHW_2C_8PEN",
    "NCHW_8W8C",
    "NHCW_8C",
    "NHCW_8C_2PEC",
    "NHCW_8C_4PEC",
    "NHCW_8C_8PEC",
    "NHCW_16C",
    "NHCW_16C_2PEC",
    "NHCW_16C_4PEC",
    "NHCW_16C_8PEC",
    "NHCW_4H4W2C",
    "NHCW_4H4W2C_2PEN",
    "NHCW_4H4W2C_4PEN",
    "NHCW_4H4W2C_8PEN",
    "NHCW_4H4W2C_2PEW",
    "NHCW_4H4W2C_4PEW",
    "NHCW_4H4W2C_8PEW",
    "NHCW_4H4W4C",
    "NHCW_4H4W4C_2PEN",
    "NHCW_4H4W4C_4PEN",
    "NHCW_4H4W4C_8PEN",
    "NHCW_4H4W4C_2PEW",
    "NHCW_4H4W4C_4PEW",
    "NHCW_4H4W4C_8PEW",
    "NHCW_4H4W4C_2PEC",
    "NHCW_4H4W4C_4PEC",
    "NHCW_4H4W4C_8PEC",
    "NHWC_32W2C",
    "NHCW_4C_8PEC",
    "NHCW_4C_4PEC",
    "NHCW_4C_2PEC",
    "NHWC_4W8C",
    "NHWC_4W16C",
    "NHWC_32C",
    "NHWC_8C_4PEW",
    "NHWC_2W8C_2PEW",
    "NHWC_4C",
    "NHCW_4C",
    "NHCW_2C",
    "NHCW_2C_2PEC",
    "NHCW_2C_4PEC",
    "NHCW_2C_8PEC",
    "NHWC_8C_4PEN",
    "NHWC_2W8C_2PEN",
    "NHCW_2C_2PEN",
    "NHCW_2C_4PEN",
    "NHCW_2C_8PEN",
    "NHCW_4C_2PEN",
    "NHCW_4C_4PEN",
    "NHCW_4C_8PEN",
    "NHCW_8C_2PEN",
    "NHCW_8C_4PEN",
    "NHCW_8C_8PEN",
    "NHWC_4W8C_2PEN",
    "NHWC_4W8C_4PEN",
    "NHWC_4W8C_2PEW",
    "NHWC_4W8C_4PEW",
    "NHWC_4096W8C",
    "NHWC_2048W8C_2PEW",
    "NHWC_1024W8C_4PEW",
    "NHWC_4096W8C_2PEN",
    "NHWC_4096W8C_4PEN",
    "NHCW_8C_2PEW",
    "NHCW_8C_4PEW",
    "NHCW_8C_8PEW",
    "NCHW_32N",
    "NCHW_32N_2PEN",
    "NCHW_32N_4PEN",
    "NCHW_32N_8PEN",
    "NHCW_16W32C",
    "NHCW_4H4W16C",
    "NHCW_4H4W16C_2PEN",
    "NHCW_4H4W16C_4PEN",
    "NHCW_4H4W16C_8PEN",
    "NHCW_4H4W16C_2PEW",
    "NHCW_4H4W16C_4PEW",
    "NHCW_4H4W16C_8PEW",
    "NCWH_ZHW_8N16C",
    "NCWH_ZHW_4N16C_2PEN",
    "NCWH_ZHW_2N16C_4PEN",
    "NCWH_ZHW_16C_8PEN",
    "NHWC_16W2C",
    "NHCW_32W",
    "NCHW_32W",
    "NCHW_8W",
    "NHWC_8N32C",
    "NCHW_32C",
    "NHCW_2H16W16C",
    "NHCW_2H16W8C",
    "NHCW_2H16W4C",
    "NHCW_2H16W2C",
    "NHCW_2H32W8C",
    "NHCW_2H32W4C",
    "NHCW_2H2W64C",
    "NHWC_2H16W16C",
    "NHWC_2H16W8C",
    "NHWC_2H16W4C",
    "NHWC_2H16W2C",
    "NHWC_2H32W8C",
    "NHWC_2H32W4C",
    "NHWC_2H2W64C",
    "NHCW_256W",
    "NHCW_128W",
    "NCHW_256W",
    "NCHW_128W",
    "NCHW_64W",
    "NHCW_256C",
    "NHCW_128C",
    "NHCW_64C",
    "NHWC_256C",
    "NHWC_128C",
    "NHWC_64C",
    "NCWH_ZHW_16N8C",
    "NCWH_ZHW_32N4C",
    "NCWH_32N",
    "NHCW_2H16W",
    "NCWH_16N8C",
    "NCWH_32N4C",
    "NCWH_4G8N4C",
    "NCWH_2G16N4C",
    "NCWH_4G8N",
    "NCWH_8G4N",
    "NHCW_128W2C",
    "NHCW_64W2C",
    "NCHW_128W2C",
    "NCHW_64W2C",
    "NCWH_32N8C",
    "NWCH_256C",
    "NWCH_128C",
    "NWCH_64C",
    "HCNW_4H4W8C",
    "HCNW_4H4W8C_2PEW",
    "HCNW_4H4W8C_4PEW",
    "HCNW_4H4W8C_8PEW",
    "NCWH_2H16W8C",
    "NCWH_2H16W4C",
    "NCWH_2H16W2C",
    "NCHW_2H16W8C",
    "NWCH_2H16W8C",
    "CNHW_2H16W16C",
    "CNHW_2H16W8C",
    "CNHW_2H16W4C",
    "CNHW_2H16W2C",
    "CNHW_2H32W8C",
    "CNHW_2H32W4C",
    "NHCW_2H8W16C",
    "NHCW_2H8W8C",
    "NHCW_2H8W4C",
    "NHCW_2H8W2C",
    "NHCW_2H2W32C",
    "NHWC_2H8W16C",
    "NHWC_2H8W8C",
    "NHWC_2H8W4C",
    "NHWC_2H8W2C",
    "NHWC_2H2W32C",
    "NCHW_32W2C",
    "NWCH_32C",
    "NCWH_2H8W8C",
    "NCWH_2H8W4C",
    "NCWH_2H8W2C",
    "NCHW_2H8W8C",
    "NWCH_2H8W8C",
    "CNHW_2H8W16C",
    "CNHW_2H8W8C",
    "CNHW_2H8W4C",
    "CNHW_2H8W2C",
    "HNWC_256C",
    "HNWC_128C",
    "HNWC_64C",
    "WHNC_256C",
    "WHNC_128C",
    "WHNC_64C",
    "CNHW_256W",
    "CNHW_128W",
    "CNHW_64W",
    "HNWC_2H16W8C",
    "WHNC_2H16W8C",
    "HNWC_32C",
    "WHNC_32C",
    "CNHW_32W",
    "NHWC_256W",
    "NHWC_128W",
    "NHWC_64W",
    "NHWC_32W",
    "NCWH_256W",
    "NCWH_128W",
    "NCWH_64W",
    "NCWH_32W",
    "NWHC_256C",
    "NWHC_128C",
    "NWHC_64C",
    "NWHC_32C",
    "NWHC_2H16W8C",
    "NWHC_2H16W4C",
    "NCHW_2H16W4C",
    "NWHC_2H8W4C",
    "NCHW_2H8W4C",
    "WHNC_2H8W8C"};

// The defaults describe a native layout: unit blocks, no space-to-depth, one processing element,
// and 0xFF in both zigzag fields, meaning no zigzag.
struct Row {
  // Index into kOrders.
  uint32_t order = 0;
  uint32_t block[4] = {1, 1, 1, 1};  // N, H, W, C
  uint32_t s2d_factor = 1, s2d_merged = 0, pe_count = 1;
  // pe_dim and the zigzag fields hold dimension slots 0 to 3, as given by DimIndex.
  uint8_t pe_dim = 0, zigzag_dim = 0xFF, zigzag_by_dim = 0xFF;
};

// Maps a letter to a dimension slot; G shares the W slot, and every other letter, C included,
// falls to 3.
inline int DimIndex(char letter) {
  switch (letter) {
    case 'N': return 0;
    case 'H': return 1;
    case 'W': case 'G': return 2;
    default: return 3;
  }
}

// Row.order indexes this table; read left to right, the letters run from the outermost to the
// innermost grid dimension (step 6 of Offset).
inline const char* const kOrders[10] = {"NHWC", "NHCW", "NCHW", "NCWH", "HCNW",
                                        "NWCH", "CNHW", "HNWC", "WHNC", "NWHC"};

// The row a name describes, with the five fixed exceptions.
inline Row ParseRow(int index) {
  const std::string name = kNames[index];
  Row r;
  for (uint32_t o = 0; o < 10; ++o) {
    // There is no break: the orders all differ, so at most one matches, and a name matching none
    // keeps order 0.
    if (name.compare(0, 4, kOrders[o]) == 0) r.order = o;
  }
  std::vector<std::string> tokens;
  // Tokens start at 5, past the four order letters and the underscore.
  size_t at = 5;
  // Splits the rest on underscores, e.g. NHCW_4H4W8C_2PEN gives 4H4W8C and 2PEN; the last token
  // runs to the end of the name.
  while (at <= name.size()) {
    const size_t end = name.find('_', at);
    tokens.push_back(name.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // NATIVE names keep the default unit row.
  if (tokens[0] != "NATIVE") {
    size_t t = 0;
    // ZHW sets a zigzag on h keyed by w, so h is mirrored wherever w is odd.
    if (tokens[t] == "ZHW") {
      r.zigzag_dim = 1;
      r.zigzag_by_dim = 2;
      ++t;
    }
    const std::string& spec = tokens[t++];
    // Each group is a count followed by a letter: 2N32C sets block N to 2 and C to 32, and 4G8N4C
    // writes 4 into the W slot through G.
    for (size_t i = 0; i < spec.size();) {
      size_t j = i;
      while (isdigit(static_cast<unsigned char>(spec[j]))) ++j;
      r.block[DimIndex(spec[j])] = uint32_t(std::atoi(spec.substr(i, j - i).c_str()));
      // Skips the letter that ended the digits.
      i = j + 1;
    }
    for (; t < tokens.size(); ++t) {
      // S2D doubles the effective width and, in Offset, merges both halves into one W block.
      if (tokens[t] == "S2D") {
        r.s2d_factor = 2;
        r.s2d_merged = 1;
      } else {  // kPEX
        const size_t pe = tokens[t].find("PE");
        // For 8PEN the digits before PE give pe_count 8 and the letter after it gives pe_dim 0;
        // PEW gives 2, PEC 3.
        r.pe_count = uint32_t(std::atoi(tokens[t].substr(0, pe).c_str()));
        r.pe_dim = uint8_t(DimIndex(tokens[t][pe + 2]));
      }
    }
  }
  // These four rows (NHCW_2H4W, NHCW_2H2W2C, NHCW_4W8C, NHCW_8W8C) have no PE suffix yet take
  // pe_dim 2; since pe_count stays 1, only the stored field changes, not Effective or Offset.
  if (index == 32 || index == 39 || index == 62 || index == 72) r.pe_dim = 2;
  // Row 184, NHWC_16W2C, takes width block 32 rather than the 16 its name gives.
  if (index == 184) r.block[2] = 32;
  return r;
}

// The named block, times the space-to-depth factor on W, times pe_count on the PE dimension. E.g.
// NHCW_8W4C_S2D gives W 8*2 = 16, and NHWC_4W4C_2PEC gives C 4*2 = 8. Extents must be multiples of
// these.
inline uint32_t Effective(const Row& r, int d) {
  uint32_t b = r.block[d];
  if (d == 2) b *= r.s2d_factor;
  if (d == r.pe_dim) b *= r.pe_count;
  return b;
}

// Element offset of (n, h, w, c) in a tensor of extents e, following the
// addressing rule step by step.
inline int64_t Offset(const Row& r, const int64_t e[4], int64_t n, int64_t h, int64_t w,
                      int64_t c) {
  // A working copy of the coordinate, rewritten in place by the steps below.
  int64_t x[4] = {n, h, w, c};
  // 1. Zigzag.
  if (r.zigzag_dim != 0xFF && x[r.zigzag_by_dim] % 2 == 1) {
    // Mirrors across the full extent, e.g. with extent 3, h 0 becomes 2.
    x[r.zigzag_dim] = e[r.zigzag_dim] - 1 - x[r.zigzag_dim];
  }
  // 2. Space-to-depth.
  int64_t B[4] = {r.block[0], r.block[1], r.block[2], r.block[3]};
  if (r.s2d_factor != 1) {
    // Columns are grouped by twice the block width; within a group even columns fill the first
    // half and odd ones the second. With block 8, column 3 has rr 3 and moves to 1*8 + 1 = 9.
    const int64_t G = 2 * int64_t(r.block[2]);
    const int64_t g = x[2] / G, rr = x[2] % G;
    x[2] = g * G + (rr % 2) * r.block[2] + rr / 2;
    // Merged rows then treat the whole group as a single W block of width G.
    if (r.s2d_merged == 1) B[2] = G;
  }
  // 3.-5. Block indices, offsets inside the block, processing element, grid.
  int64_t bi[4], io[4], grid[4];
  const int64_t P = r.pe_count;
  int64_t p = 0;
  // The integer divisions assume each extent is a multiple of its block and that the PE
  // dimension's block count is a multiple of P.
  for (int d = 0; d < 4; ++d) {
    bi[d] = x[d] / B[d];
    io[d] = x[d] % B[d];
    grid[d] = e[d] / B[d];
    if (d == r.pe_dim) {
      // Blocks along the PE dimension are dealt round-robin: block index 1 with P 2 gives p 1 and
      // grid index 0, and that dimension's grid shrinks by P.
      p = bi[d] % P;
      bi[d] /= P;
      grid[d] /= P;
    }
  }
  // 6. Position in the grid, first letter of the order outermost.
  int64_t pos = 0;
  // Mixed-radix position over the grid indices in the order's letter sequence; then p and the
  // in-block offsets follow, with C innermost. For NCHW_2N32C_2PEN, (2,1,0,5) in {4,2,1,32} gives
  // pos 1 and offset ((1*2+1)*2)*32 + 5 = 197.
  for (int k = 0; k < 4; ++k) {
    const int d = DimIndex(kOrders[r.order][k]);
    pos = pos * grid[d] + bi[d];
  }
  // 7. Element offset.
  return ((((pos * P + p) * B[0] + io[0]) * B[1] + io[1]) * B[2] + io[2]) * B[3] + io[3];
}

}  // namespace layout_oracle

#endif  // QXRT_LAYOUT_LAYOUT_ORACLE_TEST_H_
