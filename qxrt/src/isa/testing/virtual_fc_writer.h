// Test-side writer of stored virtual funccalls, transcribed from the stored
// formats (nothing here includes the runtime's reader):
//
//   VirtualFcWriter w(kVirtualFcR31);
//   w.Source(w.Register(3), /*usage=*/3, /*literal=*/42);
//   w.Put<uint32_t>(420, 12);  // instruction count
#ifndef QXRT_ISA_TESTING_VIRTUAL_FC_WRITER_H_
#define QXRT_ISA_TESTING_VIRTUAL_FC_WRITER_H_

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace qxrt_isa_testing {

enum VirtualFcForm { kVirtualFcQ5, kVirtualFcR31 };

class VirtualFcWriter {
 public:
  explicit VirtualFcWriter(VirtualFcForm form)
      : form_(form), bytes_(form == kVirtualFcR31 ? 5472 : 3808, 0) {
    Put<uint32_t>(Instructions() + 16, 1);  // format version
  }

  template <typename T>
  void Put(size_t offset, T value) {
    memcpy(bytes_.data() + offset, &value, sizeof value);
  }
  const void* data() const { return bytes_.data(); }

  // Descriptor positions.
  size_t Instructions() const { return form_ == kVirtualFcR31 ? 0 : 3388; }
  size_t Register(unsigned i) const {
    static const size_t kQ5[6] = {2968, 2548, 2128, 1708, 420, 0};
    return form_ == kVirtualFcR31 ? 432 + 420 * i : kQ5[i];
  }
  size_t YPlane() const { return 1284; }
  size_t UvPlane() const { return 864; }
  size_t InstCount() const { return form_ == kVirtualFcR31 ? 420 : 1704; }
  size_t Interrupt() const { return form_ == kVirtualFcR31 ? 424 : 862; }

  // A descriptor's usage, literal and offset.
  void Source(size_t descriptor, uint8_t usage, uint32_t literal = 0, uint32_t offset = 0) {
    Put<uint8_t>(descriptor + 3, usage);
    Put<uint32_t>(descriptor + 4, literal);
    Put<uint32_t>(descriptor + 12, offset);
  }
  // Name k (0 to 2) of a descriptor, without a terminator when 128 or more.
  void Name(size_t descriptor, unsigned k, const std::string& name) {
    static const size_t kNames[3] = {24, 156, 288};
    memcpy(bytes_.data() + descriptor + kNames[k], name.data(), name.size());
  }

 private:
  VirtualFcForm form_;
  std::vector<uint8_t> bytes_;
};

}  // namespace qxrt_isa_testing

#endif  // QXRT_ISA_TESTING_VIRTUAL_FC_WRITER_H_
