/*
 * Implements the operator test bench: registry creation, tensors from literal bytes, a
 * page-guarded tensor, byte and ULP comparisons, log capture and a concurrency check. Errors
 * surface as gtest failures or AssertionResults rather than exceptions, so callers test for null
 * or the returned result. LogRecorder registers one rtc sink per severity. The LS_VERBOSE sink
 * appends a parsed Record for each message, and later sinks overwrite the newest record's
 * severity. Every query works on a copy of the records taken under the mutex.
 */
#include "op_bench/op_bench.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <sstream>
#include <thread>

#include "layer/layer_registry.h"

namespace op_bench {

using vanto::dnn::TypeSizeOf;

// CreateLayer may return null or a layer of another class. In both cases the cast yields null, the
// layer is deleted, and a null pointer is returned.
std::unique_ptr<VantrelLayer> CreateOp(const std::string& type) {
  vanto::dnn::Layer* layer = vanto::dnn::LayerFactory::GetInstance().CreateLayer(type);
  auto* op = dynamic_cast<VantrelLayer*>(layer);
  if (op == nullptr) {
    delete layer;
    ADD_FAILURE() << "no VantrelLayer registered as \"" << type << "\"";
  }
  return std::unique_ptr<VantrelLayer>(op);
}

std::unique_ptr<VantrelLayer> CreateInitOp(const std::string& type, const AttributeMap& attrs) {
  std::unique_ptr<VantrelLayer> op = CreateOp(type);
  if (op == nullptr) return op;
  const int rc = op->Init(attrs);
  if (rc != 0) {
    ADD_FAILURE() << type << " Init returned " << rc;
    op.reset();
  }
  return op;
}

// The vectors are taken by value so that callers can pass brace lists of tensor addresses.
int Forward(VantrelLayer& op, std::vector<NDArray*> inputs, std::vector<NDArray*> outputs) {
  return op.Forward(inputs, outputs);
}

NDArray MakeRaw(const TShape& shape, TypeFlag dtype, const void* bytes, size_t size) {
  NDArray t(shape, dtype);
  // Expected byte count: a {2, 3} float32 shape needs 6 x 4 = 24 bytes. On a mismatch, the tensor
  // is returned without any copy.
  const size_t want = size_t{shape.ProdSize()} * TypeSizeOf(dtype);
  if (size != want) {
    ADD_FAILURE() << "tensor literal of " << size << " bytes for shape " << shape << " type "
                  << static_cast<int>(dtype) << " (" << want << " bytes)";
    return t;
  }
  // The copy is skipped for zero bytes, since memcpy with a null pointer is undefined even at size
  // 0, and an empty vector's data() may be null.
  if (want != 0) std::memcpy(t.RawData(), bytes, want);
  return t;
}

NDArray MakeFilled(const TShape& shape, TypeFlag dtype, uint8_t fill) {
  NDArray t(shape, dtype);
  const size_t bytes = size_t{shape.ProdSize()} * TypeSizeOf(dtype);
  if (bytes != 0) std::memset(t.RawData(), fill, bytes);
  return t;
}

// Reads exactly ProdSize x TypeSize bytes through Values<uint8_t>.
std::vector<uint8_t> Bytes(const NDArray& t) { return Values<uint8_t>(t); }

GuardedTensor::GuardedTensor(const TShape& shape, TypeFlag dtype, uint8_t fill) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t bytes = size_t{shape.ProdSize()} * TypeSizeOf(dtype);
  // The body is rounded up to whole pages, and one more page becomes the guard. With 4096-byte
  // pages and 10 floats (40 bytes), the map is 8192 bytes and the data starts at offset 4056.
  const size_t body = (bytes + page - 1) / page * page;
  map_size_ = body + page;
  map_ = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map_ == MAP_FAILED) {
    map_ = nullptr;
    ADD_FAILURE() << "mmap of a guarded tensor failed";
    return;
  }
  uint8_t* guard = static_cast<uint8_t*>(map_) + body;
  // If mprotect fails, the tensor is still built, but without a protected page after it.
  if (mprotect(guard, page, PROT_NONE) != 0) ADD_FAILURE() << "mprotect failed";
  // The data ends exactly at the guard page. Only overruns past the end fault; the slack before
  // the data stays readable.
  data_ = guard - bytes;
  std::memset(data_, fill, bytes);
  tensor_ = NDArray(data_, shape, dtype);
}

GuardedTensor::~GuardedTensor() {
  // map_ is null after a failed mmap, so there is nothing to unmap.
  if (map_ != nullptr) munmap(map_, map_size_);
}

::testing::AssertionResult BytesEqual(const NDArray& actual, const std::vector<uint8_t>& expected) {
  const std::vector<uint8_t> got = Bytes(actual);
  // A size mismatch is reported before any byte. Otherwise the first differing byte is reported in
  // hex.
  if (got.size() != expected.size()) {
    return ::testing::AssertionFailure()
           << "tensor holds " << got.size() << " bytes, expected " << expected.size();
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != expected[i]) {
      return ::testing::AssertionFailure() << "byte " << i << " is 0x" << std::hex << int{got[i]}
                                           << ", expected 0x" << int{expected[i]};
    }
  }
  return ::testing::AssertionSuccess();
}

namespace {

template <typename F, typename I>
uint64_t Ulps(F a, F b) {
  I ia, ib;
  std::memcpy(&ia, &a, sizeof a);
  std::memcpy(&ib, &b, sizeof b);
  // Identical bit patterns are 0 apart, which covers an identical NaN. Any other pair with a NaN
  // gets the maximum distance.
  if (ia == ib) return 0;
  if (std::isnan(a) || std::isnan(b)) return UINT64_MAX;
  // Map the sign-magnitude patterns onto one monotonic unsigned line.
  using U = std::make_unsigned_t<I>;
  const U sign = U{1} << (sizeof(I) * 8 - 1);
  // Negative values map below the sign bit and positive ones above it, so +0 and -0 both map to
  // sign. The smallest negative and positive subnormals map to sign - 1 and sign + 1, which puts
  // them 2 apart.
  auto key = [sign](I v) {
    const U u = static_cast<U>(v);
    const U magnitude = u & ~sign;
    return (u & sign) ? static_cast<U>(sign - magnitude) : static_cast<U>(sign + magnitude);
  };
  const U ka = key(ia), kb = key(ib);
  // Taking the absolute difference this way avoids unsigned wrap-around.
  return ka > kb ? ka - kb : kb - ka;
}

}  // namespace

uint64_t UlpDistance(float a, float b) { return Ulps<float, int32_t>(a, b); }
uint64_t UlpDistance(double a, double b) { return Ulps<double, int64_t>(a, b); }

::testing::AssertionResult WithinUlp(const NDArray& actual, const std::vector<float>& expected,
                                     uint64_t ulps) {
  // Only float32 tensors are compared; any other dtype fails outright.
  if (actual.dtype() != vanto::dnn::kFloat32) {
    return ::testing::AssertionFailure() << "tensor is not float32";
  }
  const std::vector<float> got = Values<float>(actual);
  if (got.size() != expected.size()) {
    return ::testing::AssertionFailure()
           << "tensor holds " << got.size() << " floats, expected " << expected.size();
  }
  for (size_t i = 0; i < got.size(); ++i) {
    const uint64_t d = UlpDistance(got[i], expected[i]);
    if (d > ulps) {
      return ::testing::AssertionFailure()
             << "element " << i << " is " << got[i] << ", expected " << expected[i] << " (" << d
             << " ulps apart, " << ulps << " allowed)";
    }
  }
  return ::testing::AssertionSuccess();
}

std::ostream& operator<<(std::ostream& os, const Record& r) {
  // The tag and its separating space are printed only when the tag is non-empty.
  return os << "[sev " << r.severity << (r.tag.empty() ? "" : " " + r.tag) << "] " << r.body;
}

Record OpError(const std::string& label, const std::string& message) {
  return Tagged(label + " operator " + message);
}
// Tagged records always carry LS_ERROR and kVrErrorTag.
Record Tagged(const std::string& body) { return Record{rtc::LS_ERROR, kVrErrorTag, body}; }
Record Untagged(rtc::LoggingSeverity severity, const std::string& body) {
  return Record{severity, "", body};
}
Record Unsupported(const std::string& op, const std::string& types, int code) {
  return Tagged("op_name: " + op + ". msg: dtype only support " + types +
                ". Given dtype: " + std::to_string(code));
}
Record UnknownType(int code) {
  return Untagged(rtc::LS_FATAL, "Unknown type enum " + std::to_string(code));
}

// One registration per severity from LS_VERBOSE to LS_FATAL. The library
// calls sinks in registration order under its lock, so the LS_VERBOSE sink
// (registered first) opens every record and the others raise its severity.
class LogRecorder::Sink : public rtc::LogSink {
 public:
  // Each sink forwards messages with the fixed severity it was registered at.
  Sink(LogRecorder* owner, int level) : owner_(owner), level_(level) {}
  void OnLogRecord(const std::string& text) override { owner_->OnRecord(level_, text); }

 private:
  LogRecorder* owner_;
  int level_;
};

LogRecorder::LogRecorder() {
  // Each sink receives messages at or above its own level. A warning, for example, reaches the
  // sinks for LS_VERBOSE through LS_WARNING, and the last of them leaves the record at LS_WARNING.
  for (int level = rtc::LS_VERBOSE; level <= rtc::LS_FATAL; ++level) {
    sinks_.push_back(std::make_unique<Sink>(this, level));
    rtc::LogMessage::AddLogToStream(sinks_.back().get(), static_cast<rtc::LoggingSeverity>(level));
  }
}

LogRecorder::~LogRecorder() {
  // Unregistering every sink before sinks_ destroys them leaves the library no dangling pointers.
  for (auto& sink : sinks_) rtc::LogMessage::RemoveLogToStream(sink.get());
}

void LogRecorder::OnRecord(int level, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The sinks above LS_VERBOSE only raise the severity of the newest record. If no record exists
  // yet, they do nothing.
  if (level != rtc::LS_VERBOSE) {
    if (!records_.empty()) records_.back().severity = static_cast<rtc::LoggingSeverity>(level);
    return;
  }
  Record r;
  r.severity = rtc::LS_VERBOSE;
  // The body starts after the location prefix that ends in "): ". Without that prefix, it starts
  // at 0. A tag followed by ": " directly after the prefix is moved into the tag field, and
  // trailing CR and LF characters are trimmed.
  size_t start = text.find("): ");
  start = start == std::string::npos ? 0 : start + 3;
  const std::string tag_prefix = std::string(kVrErrorTag) + ": ";
  if (text.compare(start, tag_prefix.size(), tag_prefix) == 0) {
    r.tag = kVrErrorTag;
    start += tag_prefix.size();
  }
  size_t end = text.size();
  while (end > start && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  r.body = text.substr(start, end - start);
  records_.push_back(std::move(r));
}

std::vector<Record> LogRecorder::Records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy made under the lock, so callers iterate a snapshot while other threads keep
  // logging.
  return records_;
}

void LogRecorder::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

std::string LogRecorder::Dump() const {
  std::ostringstream os;
  os << "records:";
  // Dump relies on the snapshot from Records() and takes no lock of its own.
  for (const Record& r : Records()) os << "\n  " << r;
  return os.str();
}

::testing::AssertionResult LogRecorder::Only(const Record& r) const {
  const std::vector<Record> rs = Records();
  if (rs.size() == 1 && rs[0] == r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected only " << r << "\n" << Dump();
}

::testing::AssertionResult LogRecorder::Has(const Record& r) const {
  for (const Record& x : Records()) {
    if (x == r) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "missing " << r << "\n" << Dump();
}

::testing::AssertionResult LogRecorder::InOrder(const std::vector<Record>& want) const {
  size_t next = 0;
  for (const Record& x : Records()) {
    // Greedy subsequence match: each wanted record matches the first equal record after the
    // previous match. An empty list always succeeds, and a failure names the first unmatched
    // record.
    if (next < want.size() && x == want[next]) ++next;
  }
  if (next == want.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "missing (in order) " << want[next] << "\n" << Dump();
}

::testing::AssertionResult LogRecorder::Empty() const {
  if (Records().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected no record\n" << Dump();
}

::testing::AssertionResult LogRecorder::NoneAtOrAbove(rtc::LoggingSeverity severity) const {
  for (const Record& x : Records()) {
    // Compares the enum numerically, from LS_VERBOSE lowest to LS_FATAL highest, the same order
    // the constructor loops through.
    if (x.severity >= severity) {
      return ::testing::AssertionFailure() << "expected no record at or above " << severity << "\n"
                                           << Dump();
    }
  }
  return ::testing::AssertionSuccess();
}

namespace {

// The result of one Forward call, as its return code plus every output's bytes, compared whole
// with ==.
struct Outcome {
  int rc = 0;
  std::vector<std::vector<uint8_t>> outputs;
  bool operator==(const Outcome& o) const { return rc == o.rc && outputs == o.outputs; }
};

// The case is taken by value, so its tensors live for this call, and the pointer lists refer to
// its own elements.
Outcome RunCase(VantrelLayer& op, ForwardCase c) {
  std::vector<NDArray*> in, out;
  for (NDArray& t : c.inputs) in.push_back(&t);
  for (NDArray& t : c.outputs) out.push_back(&t);
  Outcome o;
  o.rc = op.Forward(in, out);
  for (const NDArray& t : c.outputs) o.outputs.push_back(Bytes(t));
  return o;
}

}  // namespace

::testing::AssertionResult ConcurrentForwardMatches(VantrelLayer& op,
                                                    const std::function<ForwardCase(int)>& make,
                                                    int threads, int rounds) {
  std::vector<Outcome> reference;
  // The references are computed serially on the calling thread before any worker starts, calling
  // make(i) once per thread index.
  for (int i = 0; i < threads; ++i) reference.push_back(RunCase(op, make(i)));
  // Each thread increments only its own slot, so no lock is needed. The counts are read after
  // every join.
  std::vector<int> mismatches(threads, 0);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    // make is called from several threads at once, so it must tolerate concurrent calls. i is
    // captured by value, everything else by reference.
    pool.emplace_back([&, i] {
      for (int r = 0; r < rounds; ++r) {
        if (!(RunCase(op, make(i)) == reference[i])) ++mismatches[i];
      }
    });
  }
  for (std::thread& t : pool) t.join();
  for (int i = 0; i < threads; ++i) {
    // Only the first thread with mismatches is reported.
    if (mismatches[i] != 0) {
      return ::testing::AssertionFailure()
             << op.GetType() << ": thread " << i << " differed from the single-thread result in "
             << mismatches[i] << " of " << rounds << " rounds";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace op_bench
