// A detection post-processing segment (type 16) for tests and fuzz seeds:
// its parameter words, one head input of position records and the boxes
// output, with every field a test varies as a member.
//
//   hostops_testing::Detection d;
//   d.positions = {{0, 1, {0, 0, 0, 0}, {40, 0}}};
//   hostops_testing::Segment s = d.Build();
//   std::vector<uint8_t> head = d.Input();
#ifndef QXRT_HOSTOPS_TESTING_DETECTION_H_
#define QXRT_HOSTOPS_TESTING_DETECTION_H_

#include <stdint.h>
#include <string.h>

#include <vector>

#include "hostops/testing/harness.h"

namespace hostops_testing {

// One head with one anchor per position and two classes.
struct Position {
  int16_t row, column;
  int8_t deltas[4];
  int8_t scores[2];
};

struct Detection {
  uint32_t fill = 0xFFFF, overlap = 128, max_boxes = 4, sc = 0, ss = 0, height = 64, width = 64,
           seed = 0;
  int32_t difference = 0, threshold = 10;
  uint32_t classes = 2, anchors = 1, class_offset = 1, flag_i = 1, flag_h = 1;
  std::vector<Position> positions;
  std::vector<uint32_t> extra_words;  // appended to the record

  std::vector<uint32_t> Words() const {
    std::vector<uint32_t> w = {1,         0,
                               fill,      overlap,
                               max_boxes, static_cast<uint32_t>(difference),
                               sc,        static_cast<uint32_t>(threshold),
                               height,    width,
                               seed,      ss};
    auto array = [&w](std::vector<uint32_t> v) {
      w.push_back(static_cast<uint32_t>(v.size()));
      w.insert(w.end(), v.begin(), v.end());
    };
    array({1});             // A: clip
    array({0});             // B: first anchor
    array({classes});       // C
    array({class_offset});  // D
    array({});              // E
    array({});              // F
    array({1});             // G: row stride
    array({1});             // H: column stride
    array({anchors});       // I
    array({});              // J
    array({});              // K
    std::vector<uint32_t> table(256);
    for (int k = 0; k < 256; ++k) table[k] = static_cast<uint32_t>(k - 124);  // T[128] = 4
    array(table);                                                             // L
    array({16, 16, 0, 0});  // M: one anchor 16 x 16, no offset
    array({0, 0, 0, 0});    // N
    w.insert(w.end(), {0, flag_h, flag_i, 0});
    w.insert(w.end(), extra_words.begin(), extra_words.end());
    return w;
  }
  uint32_t Stride() const { return (24 + 4 * anchors + anchors * classes + 15) / 16 * 16; }
  Segment Build() const {
    Segment s;
    s.type = 16;
    s.version_word = 0x000300;
    s.params = BytesOf(Words());
    FeatureSpec in = Tensor("head", {1, 4, 4, 0}, QXRT_ELEMENT_INT8);
    in.valid[3] = 24 + 4 * anchors + anchors * classes;
    in.aligned[3] = Stride();
    in.extra_per_batch = 16;
    s.inputs = {in};
    s.outputs = {Tensor("boxes", {1, 1, 4096, 8}, QXRT_ELEMENT_INT16)};
    s.outputs[0].valid = {1, 1, 4096, 5};
    return s;
  }
  std::vector<uint8_t> Input() const {
    std::vector<uint8_t> bytes(16 + 16 * Stride(), 0);
    qxrt::Store<uint32_t>(bytes.data(), 0, static_cast<uint32_t>(positions.size()));
    for (size_t r = 0; r < positions.size(); ++r) {
      uint8_t* p = bytes.data() + 16 + r * Stride();
      qxrt::Store<int16_t>(p, 20, positions[r].row);
      qxrt::Store<int16_t>(p, 22, positions[r].column);
      memcpy(p + 24, positions[r].deltas, 4);
      memcpy(p + 28, positions[r].scores, 2);
    }
    return bytes;
  }
};

}  // namespace hostops_testing

#endif  // QXRT_HOSTOPS_TESTING_DETECTION_H_
