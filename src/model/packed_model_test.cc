/*
 * Exercises PackedModel end to end: each test loads compiled model files or IR images through the
 * public Load overloads, either from files written into a TempDir or from in-memory images built
 * by the fixtures, then checks statuses, model names, file handles and the log records counted by
 * LogRecords. Packed wraps the packed model so Release runs when a test's scope ends, even after a
 * failed assertion. Failures are injected through the accelerator runtime's memory hook, run in a
 * child process, and through opu_standin_fail, which each test switches off again before
 * returning.
 */
#include "model/packed_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "engine/executor.h"
#include "model/model.h"
#include "model/model_fixtures_test_util.h"
#include "model/model_test_util.h"
#include "model_ir.pb.h"
#include "util/configuration.h"
#include "opu_standin.h"
#include "support/capture.h"
#include "support/child_process.h"

namespace vanto {
namespace dnn {
namespace {

using namespace fixtures;  // NOLINT
using testing_util::LogRecords;

// A temporary directory with helpers to write files into it.
class TempDir {
 public:
  // mkdtemp fills in the XXXXXX of the local buffer, and path_ copies the result before the buffer
  // goes out of scope.
  TempDir() {
    char tmpl[] = "/tmp/packed_model_test_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  // Removes the directory together with every file the test wrote into it.
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  std::string Write(const std::string& name, const std::string& bytes) const {
    const std::string p = path_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string Write(const std::string& name, const qb::Bytes& bytes) const {
    return Write(name, AsString(bytes));
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A packed model released (and its models deleted) at the end of the test.
struct Packed {
  std::unique_ptr<PackedModel> pm = std::make_unique<PackedModel>();
  // Release runs before unique_ptr deletes the packed model, so the models are deleted and the
  // files offloaded at the end of every test scope.
  ~Packed() { pm->Release(); }
  PackedModel* operator->() { return pm.get(); }
  std::vector<std::string> Names() {
    const char** names = nullptr;
    int count = 0;
    EXPECT_EQ(pm->GetModelNames(&names, &count), 0);
    // A count of 0 gives an empty vector whatever names points to.
    return std::vector<std::string>(names, names + count);
  }
  int LoadImage(const std::string& bytes) {
    // Load reads the image and size arrays in parallel; here each has one entry.
    const void* images[] = {bytes.data()};
    int sizes[] = {static_cast<int>(bytes.size())};
    return pm->Load(images, sizes, 1);
  }
  int LoadImage(const qb::Bytes& bytes) { return LoadImage(AsString(bytes)); }
  int LoadPath(const std::string& path) {
    const char* paths[] = {path.c_str()};
    return pm->Load(paths, 1);
  }
};

TEST(PackedModelTest, CountZeroLoadsNothing) {
  Packed p;
  // Count 0 and count -1 both load nothing and succeed, so the arrays are never read even though
  // they are null.
  EXPECT_EQ(p->Load(static_cast<const char**>(nullptr), 0), 0);
  EXPECT_EQ(p->Load(static_cast<const void**>(nullptr), nullptr, -1), 0);
  EXPECT_TRUE(p.Names().empty());
}

TEST(PackedModelTest, UnopenablePathsAndNullEntry) {
  TempDir dir;
  const std::string file = dir.Write("f", std::string(32, 'x'));
  // A missing file, and a path that treats a regular file as a directory; neither can be opened.
  for (const std::string& path : {dir.path() + "/missing", file + "/below"}) {
    Packed p;
    LogRecords logs;
    EXPECT_EQ(p.LoadPath(path), QX_DNN_STATUS_FILE_OPEN_FAILED);
    EXPECT_EQ(logs.CountErrors("Can not open " + path +
                               ", file not exists or no read permission."),
              1);
    // The open failure returns before any invalid-model record is written.
    EXPECT_EQ(logs.Count("Invalid model"), 0);
  }
  Packed p;
  LogRecords logs;
  const char* paths[] = {nullptr};
  // A null path entry is refused with the same status and is printed as "(null)".
  EXPECT_EQ(p->Load(paths, 1), QX_DNN_STATUS_FILE_OPEN_FAILED);
  EXPECT_EQ(logs.CountErrors("Can not open (null), file not exists or no read permission."), 1);
}

TEST(PackedModelTest, ShortFileAndDirectoryAreRefusedWithTheirLength) {
  TempDir dir;
  const std::string file = dir.Write("short", std::string(15, 'x'));
  struct Case {
    std::string path;
    int length;
  } cases[] = {{file, 15}, {dir.path(), 0}};
  for (const Case& c : cases) {
    Packed p;
    LogRecords logs;
    EXPECT_EQ(p.LoadPath(c.path), QX_DNN_STATUS_BAD_MODEL);
    EXPECT_EQ(logs.CountErrors("input file [" + c.path + "] length is " +
                               std::to_string(c.length) + ", please check model size"),
              1);
  }
}

TEST(PackedModelTest, CompiledFileWithTwoModels) {
  TempDir dir;
  const std::string path = dir.Write("ab.qxm", QxmFile({Simple("a"), Simple("b")}));
  Packed p;
  LogRecords logs;
  ASSERT_EQ(p.LoadPath(path), 0);
  EXPECT_EQ(p.Names(), (std::vector<std::string>{"a", "b"}));
  Model* a = nullptr;
  Model* b = nullptr;
  ASSERT_EQ(p->GetModel(&a, "a"), 0);
  ASSERT_EQ(p->GetModel(&b, "b"), 0);
  EXPECT_EQ(a->GetModelName(), "a");
  EXPECT_FALSE(a->ptq_model());
  // Models from one compiled file share that file's runtime handle, and the packed model keeps one
  // entry per file, not one per model.
  EXPECT_EQ(a->qxm_handle(), b->qxm_handle());
  EXPECT_EQ(p->qxm_handles().size(), 1u);
  EXPECT_EQ(logs.Count("load model success!"), 1);
  // With the default board test file in place, the loader takes the emulator path.
  EXPECT_EQ(logs.Count("program is running in qemu"), 1);
}

TEST(PackedModelTest, ImagesStopAtANullImage) {
  const std::string a = AsString(QxmFile({Simple("a")}));
  const std::string b = AsString(QxmFile({Simple("b")}));
  const void* images[] = {a.data(), b.data(), nullptr};
  int sizes[] = {static_cast<int>(a.size()), static_cast<int>(b.size()), 64};
  Packed p;
  LogRecords logs;
  // The null third image gives BAD_ARGUMENT, while the models of the two earlier images stay
  // loaded.
  EXPECT_EQ(p->Load(images, sizes, 3), QX_DNN_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(logs.CountErrors("model_data[i] is null pointer"), 1);
  EXPECT_EQ(p.Names(), (std::vector<std::string>{"a", "b"}));
}

TEST(PackedModelTest, ImageSizeIsCheckedBeforeTheNullTest) {
  const std::string a = AsString(QxmFile({Simple("a")}));
  for (int size : {-1, 10}) {
    // Size -1 with a valid image and size 10 with a null image both give BAD_MODEL with no error
    // record, so the size check comes first and refuses without logging.
    const void* images[] = {size < 0 ? a.data() : nullptr};
    int sizes[] = {size};
    Packed p;
    LogRecords logs;
    EXPECT_EQ(p->Load(images, sizes, 1), QX_DNN_STATUS_BAD_MODEL);
    EXPECT_TRUE(logs.errors().empty());
  }
}

TEST(PackedModelTest, UnverifiableImagesAreRefusedWithoutOverreading) {
  std::string q6 = AsString(QxmFile({Simple("a")}));
  // Overwrites the 16 magic bytes with a different magic, which the runtime's verification
  // rejects.
  q6.replace(0, 16, "#Q6 qxm#########");
  // Only the 16 magic bytes, in memory of exactly that size.
  const std::string magic_only = AsString(QxmFile({Simple("a")})).substr(0, 16);
  for (const std::string& image : {q6, magic_only}) {
    // The heap copy has exactly the image's size, so any read past its end falls outside the
    // allocation, where memory checkers report it.
    auto copy = std::make_unique<char[]>(image.size());
    std::memcpy(copy.get(), image.data(), image.size());
    const void* images[] = {copy.get()};
    int sizes[] = {static_cast<int>(image.size())};
    Packed p;
    LogRecords logs;
    EXPECT_EQ(p->Load(images, sizes, 1), QX_DNN_STATUS_BAD_MODEL);
    EXPECT_EQ(logs.CountErrors("[QXRT ERROR] qxrtErrorIllegalQXM"), 1);
    // The invalid-model record gives the image's address in hex.
    EXPECT_EQ(logs.CountErrors("Invalid model, model addr:0x"), 1);
  }
}

TEST(PackedModelTest, DamagedSectionCrc) {
  qb::QxmFile f;
  f.SetMarch("R31");
  f.models = {Simple("a")};
  qb::Written w = qb::Write(f);
  // Flips the lowest bit of the first byte of the first model's parameter section, so the
  // runtime's CRC32 check of that section fails.
  w.bytes[w.layout.models[0].sections[static_cast<int>(qb::SectionKind::kParam)].pos] ^= 1;
  Packed p;
  LogRecords logs;
  EXPECT_EQ(p.LoadImage(w.bytes), QX_DNN_STATUS_BAD_MODEL);
  EXPECT_EQ(logs.CountErrors("[QXRT ERROR] qxrtErrorQXMCRC32VerifyFail"), 1);
}

TEST(PackedModelTest, ErrorMapHasExactlyFourPairs) {
  const int statuses[] = {12, 5, 3, 7, 6, 46, 13};
  const int expected[] = {-6000002, -6000014, -6000003, -6000007, -6000002, -6000002, -6000002};
  // expected[i] is the result for statuses[i]; the streamed index names the pair that differs.
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(MapQxmLoadStatus(statuses[i]), expected[i]) << i;
}

TEST(PackedModelTest, ArchitectureMismatchAndAllocationFailures) {
  const qb::Bytes r31 = QxmFile({Simple("a")});
  // A file built for another architecture than the board's chip (R31), once
  // the configuration has told the accelerator runtime the chip.
  Configuration::GetInstance();
  {
    Packed p;
    // The file is built for Q5A while the board's chip is R31, so the load is refused as
    // incompatible.
    EXPECT_EQ(p.LoadImage(QxmFile({Simple("a")}, "Q5A")), QX_DNN_STATUS_MODEL_NOT_COMPATIBLE);
  }
  // The hook is installed in a child process, so the allocators that return null never affect the
  // parent; the child exits with 0 only when the load reports NO_MEMORY.
  const vrt_testing::ChildResult host = vrt_testing::RunInChild([&] {
    qxrt_memory_hook_t hook = {};
    hook.malloc_fn = [](size_t) -> void* { return nullptr; };
    hook.calloc_fn = [](size_t, size_t) -> void* { return nullptr; };
    hook.realloc_fn = [](void*, size_t) -> void* { return nullptr; };
    qxrtSetGlobalMemoryHook(&hook);
    Packed p;
    return p.LoadImage(r31) == QX_DNN_STATUS_NO_MEMORY ? 0 : 1;
  });
  // Checking exited rules out a crash; err carries the child's error output.
  EXPECT_TRUE(host.exited && host.exit_code == 0) << host.err;

  opu_standin_fail(OPU_STANDIN_FAIL_MEM_ALLOC, 1, OPU_STANDIN_FAIL_FOREVER);
  {
    Packed p;
    EXPECT_EQ(p.LoadImage(r31), QX_DNN_STATUS_BAD_MODEL);
  }
  // Switches the failure off so that later tests load normally.
  opu_standin_fail(OPU_STANDIN_FAIL_MEM_ALLOC, 0, 0);
}

// The file's slot is free again: the same file loads once more into another
// packed model, and a file of no model leaves nothing behind.
TEST(PackedModelTest, FilesWithoutNewModelsAreOffloaded) {
  const qb::Bytes empty = QxmFile({});
  const qb::Bytes a = QxmFile({Simple("a")});
  Packed p;
  // A file with no models loads successfully and keeps no handle.
  EXPECT_EQ(p.LoadImage(empty), 0);
  EXPECT_TRUE(p.Names().empty());
  EXPECT_TRUE(p->qxm_handles().empty());
  ASSERT_EQ(p.LoadImage(a), 0);
  LogRecords logs;
  // The second load of the same file adds only a duplicate name, so that file is offloaded and the
  // handle count stays at 1.
  EXPECT_EQ(p.LoadImage(a), 0);
  EXPECT_EQ(p->qxm_handles().size(), 1u);
  EXPECT_EQ(logs.Count("Duplicate model name: a, Discard the latest"), 1);
}

TEST(PackedModelTest, LaterDuplicateNamesAreDiscarded) {
  Packed p;
  ASSERT_EQ(p.LoadImage(QxmFile({Simple("m1")})), 0);
  LogRecords logs;
  // m1 is discarded and m2 kept, so this file stays loaded, giving two handles.
  ASSERT_EQ(p.LoadImage(QxmFile({Simple("m1"), Simple("m2")})), 0);
  EXPECT_EQ(p.Names(), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(logs.Count("Duplicate model name: m1, Discard the latest"), 1);
  EXPECT_EQ(p->qxm_handles().size(), 2u);
}

TEST(PackedModelTest, FailedInitRemovesTheModelsOfItsFile) {
  // m2's input has an aligned byte size of 2^31.
  qb::Model m2 = OpuModel("m2", {Feat("in", {1, 1024, 1024, 2048}, {1, 1024, 1024, 2048})},
                          {Feat("out", {1, 1, 1, 16}, {1, 1, 1, 16})});
  Packed p;
  ASSERT_EQ(p.LoadImage(QxmFile({Simple("keep")})), 0);
  LogRecords logs;
  // m2's failed init also discards m1 from the same file and offloads that file, while keep from
  // the earlier load is untouched.
  EXPECT_EQ(p.LoadImage(QxmFile({Simple("m1"), m2})), QX_DNN_STATUS_BAD_MODEL);
  EXPECT_EQ(logs.CountErrors("model m2 init fail"), 1);
  EXPECT_EQ(logs.CountErrors("The model feature[name=in] size is too large!"), 1);
  EXPECT_EQ(p.Names(), (std::vector<std::string>{"keep"}));
  EXPECT_EQ(p->model_count(), 1u);
  EXPECT_EQ(p->qxm_handles().size(), 1u);
}

TEST(PackedModelTest, UnparsableIrImages) {
  // Bytes of 0xff carry no compiled-model magic, so they go to the IR parser, which fails.
  std::string junk(64, '\xff');
  Packed p;
  LogRecords logs;
  EXPECT_EQ(p.LoadImage(junk), QX_DNN_STATUS_BAD_MODEL);
  EXPECT_EQ(logs.CountErrors("VR:ERROR: ParseFromZeroCopyStream from Bytes[size=64] failed!"), 1);

  // A sparse file of 2^31 bytes is refused before it is read.
  TempDir dir;
  const std::string path = dir.path() + "/big";
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // ftruncate to 2^31 makes a sparse file, so no data is written; the record shows its size,
  // 2147483648.
  ASSERT_EQ(ftruncate(fd, 1ll << 31), 0);
  close(fd);
  EXPECT_EQ(p.LoadPath(path), QX_DNN_STATUS_BAD_MODEL);
  EXPECT_EQ(logs.CountErrors("ParseFromZeroCopyStream from Bytes[size=2147483648] failed!"), 1);
  EXPECT_EQ(logs.CountErrors("Invalid model, model file:" + path), 1);
}

TEST(PackedModelTest, IrForms) {
  const qb::Bytes qxm = QxmFile({Simple("model0")});
  {
    Packed p;
    LogRecords logs;
    ib::Model m;
    m.ir_version = 7;
    m.metadata_props = GoodMetadata();
    // The model has an IR version and metadata but no graph.
    EXPECT_EQ(p.LoadImage(ib::Encode(m)), QX_DNN_STATUS_BAD_MODEL);
    EXPECT_EQ(logs.CountErrors("This model do not have graph, please check this model!"), 1);
  }
  {
    ib::Model m;
    m.graph = HybridGraph("single", qxm);
    m.metadata_props = GoodMetadata();
    // With both graph and graphs set, only graph is loaded: the single name is "single", and
    // "other" is ignored.
    m.graphs = {HybridGraph("other", qxm)};
    m.metadata_props_info = {{GoodMetadata(), {}}};
    Packed p;
    LogRecords logs;
    ASSERT_EQ(p.LoadImage(ib::Encode(m)), 0);
    EXPECT_EQ(p.Names(), (std::vector<std::string>{"single"}));
    EXPECT_EQ(logs.Count("This is single hybrid model!"), 1);
    Model* model = nullptr;
    ASSERT_EQ(p->GetModel(&model, "single"), 0);
    EXPECT_TRUE(model->ptq_model());
    EXPECT_NE(model->qxm_handle(), 0u);
    // The hybrid model holds its own file handle, yet the packed model's file list stays empty.
    EXPECT_TRUE(p->qxm_handles().empty());
  }
  {
    Packed p;
    LogRecords logs;
    // The second argument is the number of metadata entries; the duplicate inside one IR image is
    // discarded like a duplicate across files.
    ASSERT_EQ(p.LoadImage(PackedIr({HybridGraph("same", qxm), HybridGraph("same", qxm)}, 2)), 0);
    EXPECT_EQ(p.Names(), (std::vector<std::string>{"same"}));
    EXPECT_EQ(logs.Count("Duplicate model name: same, Discard the latest"), 1);
  }
  {
    Packed p;
    LogRecords logs;
    // One metadata entry for two graphs is refused before any model is kept.
    EXPECT_EQ(p.LoadImage(PackedIr({HybridGraph("a", qxm), HybridGraph("b", qxm)}, 1)),
              QX_DNN_STATUS_BAD_MODEL);
    EXPECT_EQ(logs.CountErrors("packed hybrid model has 1 metadata entries for 2 graphs!"), 1);
    EXPECT_TRUE(p.Names().empty());
  }
  {
    ib::Graph g = HybridGraph("noqxm", qxm);
    // Without initializers, the graph lacks the tensor that carries the embedded compiled file.
    g.initializer.clear();
    Packed p;
    LogRecords logs;
    EXPECT_EQ(p.LoadImage(SingleIr(g)), QX_DNN_STATUS_BAD_MODEL);
    EXPECT_EQ(logs.CountErrors("hybrid model has no PACKED_QXM_MODEL tensor!"), 1);
    EXPECT_EQ(logs.CountErrors("hybrid model init fail"), 1);
  }
}

TEST(PackedModelTest, HybridWithDamagedOrUnloadableEmbeddedFile) {
  qb::QxmFile f;
  f.SetMarch("R31");
  f.models = {Simple("model0")};
  qb::Written w = qb::Write(f);
  w.bytes[w.layout.models[0].sections[static_cast<int>(qb::SectionKind::kParam)].pos] ^= 1;
  {
    Packed p;
    LogRecords logs;
    // CRC damage in the embedded file surfaces with the same runtime record as for a standalone
    // file.
    EXPECT_EQ(p.LoadImage(SingleIr(HybridGraph("h", w.bytes))), QX_DNN_STATUS_BAD_MODEL);
    EXPECT_EQ(logs.CountErrors("[QXRT ERROR] qxrtErrorQXMCRC32VerifyFail"), 1);
  }
  // A load failure after a good verification: the string is emptied and the
  // model owns no file.
  VANTREL_IR::ModelProto proto;
  const std::string image = SingleIr(HybridGraph("h", QxmFile({Simple("model0")})));
  ASSERT_TRUE(proto.ParseFromString(image));
  opu_standin_fail(OPU_STANDIN_FAIL_MEM_ALLOC, 1, OPU_STANDIN_FAIL_FOREVER);
  {
    // HybridModel reads the graph inside proto, which is declared above so that it outlives the
    // model.
    HybridModel model(&proto.graph());
    EXPECT_NE(model.Init(), 0);
    EXPECT_EQ(model.qxm_handle(), 0u);
    // After the failed load, the embedded file's string is left empty.
    EXPECT_TRUE(proto.graph().initializer(0).string_data(0).empty());
  }
  opu_standin_fail(OPU_STANDIN_FAIL_MEM_ALLOC, 0, 0);
}

TEST(PackedModelTest, GetModelOfAnUnknownName) {
  Packed p;
  // The sentinel shows that a failed lookup leaves *model untouched.
  Model* model = reinterpret_cast<Model*>(0x1);
  LogRecords logs;
  EXPECT_EQ(p->GetModel(&model, "nope"), QX_DNN_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(model, reinterpret_cast<Model*>(0x1));
  EXPECT_EQ(logs.CountErrors("Model not exists: nope"), 1);
}

TEST(PackedModelTest, ReleaseOffloadsAndUnregisters) {
  const qb::Bytes qxm = QxmFile({Simple("a")});
  auto pm = std::make_unique<PackedModel>();
  const void* images[] = {qxm.data()};
  int sizes[] = {static_cast<int>(qxm.size())};
  ASSERT_EQ(pm->Load(images, sizes, 1), 0);
  Model* model = nullptr;
  ASSERT_EQ(pm->GetModel(&model, "a"), 0);
  const qxrt_qxm_handle_t file = pm->qxm_handles()[0];
  EXPECT_TRUE(Handle::IsRegistered(model));
  EXPECT_FALSE(pm->IsModelHasTask());
  // Raising the executor's task count by one makes IsModelHasTask true; it is lowered back before
  // Release.
  model->executor()->UpdateTaskCount(1);
  EXPECT_TRUE(pm->IsModelHasTask());
  model->executor()->UpdateTaskCount(-1);
  LogRecords logs;
  EXPECT_EQ(pm->Release(), 0);
  EXPECT_FALSE(Handle::IsRegistered(model));
  uint32_t count = 0;
  // After Release, the file's handle no longer answers the runtime's query.
  EXPECT_NE(qxrtGetModelNumberInQXM(&count, file), qxrtSuccess);
  const char** names = nullptr;
  int n = -1;
  pm->GetModelNames(&names, &n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(logs.Count("call qxrtDeepFreeMemory result: 0"), 1);
  // Release leaves the packed model itself registered; only its destruction unregisters it.
  EXPECT_TRUE(Handle::IsRegistered(pm.get()));
  PackedModel* raw = pm.get();
  pm.reset();
  EXPECT_FALSE(Handle::IsRegistered(raw));
}

TEST(PackedModelTest, BoardReadsOnlyTheMagic) {
  TempDir dir;
  // With "1" as the content of the board test file, the loader takes the board path, where the
  // runtime reads the file itself.
  const std::string ratio = dir.Write("ratio", std::string("1"));
  const std::string path = dir.Write("a.qxm", QxmFile({Simple("a")}));
  PackedModel::SetBoardTestFileForTesting(ratio.c_str());
  {
    Packed p;
    LogRecords logs;
    EXPECT_EQ(p.LoadPath(path), 0);
    EXPECT_EQ(logs.Count("program is running on the board"), 1);
    EXPECT_EQ(logs.Count("call qxrtLoadQXMFromFile."), 1);
    EXPECT_EQ(p.Names(), (std::vector<std::string>{"a"}));
  }
  // The board test file path is static and shared by later tests, so it is restored to the
  // default.
  PackedModel::SetBoardTestFileForTesting(
      "/sys/devices/system/opu/opu0/devfreq/devfreq1/device/ratio");
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
