/*
 * Checks the handle registry and ResolveHandle through fake classes that mark their class bits as
 * real handle classes do. Cases cover registration over an object's lifetime, copies, duplicate
 * and missing registrations with their warnings, pooled objects that stay out of the registry
 * while idle, release of the spin flag when an exception passes, eight threads at once, agreement
 * with a plain set through growth and entry moves, and each kind's refusal texts and status.
 */
#include "util/handle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "util/test_log_records.h"

namespace vanto {
namespace dnn {

// A friend of both classes, so it can reach the registry's private flag_ and the WriteGuard type.
class HandleTestPeer {
 public:
  // Takes the registry's flag and throws while holding it.
  static void ThrowWhileHoldingFlag() {
    // The guard's destructor must release flag_ while the exception unwinds; the caller then
    // builds a handle, whose registration would spin on a held flag.
    HandleTable::WriteGuard guard(Handle::registry_.flag_);
    throw std::runtime_error("inside the registry");
  }
};

namespace {

using test::LogRecords;

// Each fake is a handle of its class, as the real classes are.
template <class Base, uint32_t kBit>
struct Fake : Base {
  // The bit ResolveHandle tests against the object's marked classes.
  static constexpr uint32_t kHandleClass = kBit;
  // Adds this bit to those the base marked, so FakeMultiModelTask carries both the task and the
  // multi-model-task bits.
  Fake() { this->MarkHandleClass(kBit); }
};

using FakePacked = Fake<Handle, kPackedModelHandle>;
using FakeModel = Fake<Handle, kModelHandle>;
using FakeTask = Fake<Handle, kTaskHandle>;
using FakeMultiModelTask = Fake<FakeTask, kMultiModelTaskHandle>;

// A pooled object: not a valid handle while it sits in its pool.
struct PooledTask : FakeTask {
  // Handle() registered the object while its bases were built; this removes it again, so a new
  // pooled object is not a valid handle.
  PooledTask() { Handle::UnregisterHandle(this); }
};

TEST(HandleRegistry, ObjectIsRegisteredForItsLifetime) {
  const Handle* address = nullptr;
  {
    FakeModel model;
    address = &model;
    EXPECT_TRUE(Handle::IsRegistered(address));
  }
  // The object is gone; its address is only compared.
  EXPECT_FALSE(Handle::IsRegistered(address));
}

TEST(HandleRegistry, DerivedObjectAddressIsTheHandleAddress) {
  FakeMultiModelTask task;
  // ResolveHandle reads a void pointer as a Handle pointer, which needs the Handle part at the
  // object's own address.
  EXPECT_EQ(static_cast<const void*>(static_cast<Handle*>(&task)), static_cast<void*>(&task));
  EXPECT_TRUE(Handle::IsRegistered(&task));
}

TEST(HandleRegistry, CopyRegistersItsOwnAddress) {
  FakeModel a;
  FakeModel b(a);
  // Removing only the original shows the copy has an entry of its own.
  Handle::UnregisterHandle(&a);
  EXPECT_TRUE(Handle::IsRegistered(&b));
  EXPECT_FALSE(Handle::IsRegistered(&a));
}

TEST(HandleRegistry, RegisterTwiceKeepsOneEntryWithOneWarning) {
  LogRecords warnings(rtc::LS_WARNING);
  FakeModel model;  // first registration, silent
  Handle::RegisterHandle(&model);
  EXPECT_EQ(warnings.single(), "handle has been registered before");
  warnings.clear();
  Handle::UnregisterHandle(&model);  // one entry: one removal empties it
  EXPECT_FALSE(Handle::IsRegistered(&model));
  EXPECT_EQ(warnings.single(), "");
}

TEST(HandleRegistry, UnregisterTwiceWarnsOnTheSecond) {
  LogRecords warnings(rtc::LS_WARNING);
  FakeModel model;
  // Removing a registered object writes no warning.
  Handle::UnregisterHandle(&model);
  EXPECT_EQ(warnings.single(), "");
  Handle::UnregisterHandle(&model);
  EXPECT_EQ(warnings.single(), "handle has not been registered before");
}

TEST(HandleRegistry, DestroyingAnUnregisteredObjectIsSilent) {
  LogRecords records(rtc::LS_SENSITIVE);
  { PooledTask task; }
  EXPECT_TRUE(records.messages().empty());
}

TEST(HandleRegistry, PooledTaskHandedOutReleasedAndHandedOutAgain) {
  LogRecords warnings(rtc::LS_WARNING);
  PooledTask task;
  EXPECT_FALSE(Handle::IsRegistered(&task));
  // Two rounds show an address can be registered again after removal, with no warning either time.
  for (int round = 0; round < 2; ++round) {
    Handle::RegisterHandle(&task);  // handed out
    EXPECT_TRUE(Handle::IsRegistered(&task));
    Handle::UnregisterHandle(&task);  // released back to the pool
    EXPECT_FALSE(Handle::IsRegistered(&task));
  }
  EXPECT_TRUE(warnings.messages().empty());
}

TEST(HandleRegistry, FlagIsReleasedWhenAnOperationThrows) {
  EXPECT_THROW(HandleTestPeer::ThrowWhileHoldingFlag(), std::runtime_error);
  FakeModel model;  // would spin forever with the flag held
  EXPECT_TRUE(Handle::IsRegistered(&model));
}

// Each thread builds 12500 handles, models at even indexes and tasks at odd ones, resolves all as
// models, so only even indexes may succeed, then destroys every third and checks that its address
// left the registry, while the other threads grow and shrink the same table.
TEST(HandleRegistry, ConcurrentRegistrationAndChecks) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100000 / kThreads;
  LogRecords warnings(rtc::LS_WARNING);
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      std::vector<std::unique_ptr<Handle>> handles;
      handles.reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) {
        if (i % 2 == 0) {
          handles.push_back(std::make_unique<FakeModel>());
        } else {
          handles.push_back(std::make_unique<FakeTask>());
        }
      }
      for (int i = 0; i < kPerThread; ++i) {
        qxDNNStatus status = 0;
        FakeModel* model = ResolveHandle<FakeModel>(handles[i].get(), kModelHandleKind, &status);
        if ((model != nullptr) != (i % 2 == 0)) ++failures[t];
      }
      std::vector<const Handle*> released;
      // The addresses are saved first, since reset clears the pointers; afterwards they are only
      // compared.
      for (int i = 0; i < kPerThread; i += 3) released.push_back(handles[i].get());
      for (int i = 0; i < kPerThread; i += 3) handles[i].reset();
      for (const Handle* h : released) {
        if (Handle::IsRegistered(h)) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  // The only records are the refusals of the tasks given as models.
  for (const std::string& m : warnings.messages()) EXPECT_EQ(m, "model is null pointer");
}

// Registrations and removals in a scrambled order, through several growths
// of the table and many removals that move entries: the registry answers as
// a plain set fed the same way, for every address ever used.
TEST(HandleRegistry, AnswersAsASetThroughGrowthAndRemovals) {
  constexpr int kObjects = 5000;
  // Each object is unregistered at once, so the registry starts without any of them, and all stay
  // alive so no address is reused during the run.
  std::vector<std::unique_ptr<FakeModel>> objects(kObjects);
  for (auto& object : objects) {
    object = std::make_unique<FakeModel>();
    Handle::UnregisterHandle(object.get());
  }
  std::unordered_set<const Handle*> expected;
  uint32_t state = 12345;
  // A fixed-seed generator, so every run takes the same steps; the shift drops the low bits.
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  for (int step = 0; step < 40000; ++step) {
    const Handle* h = objects[next() % kObjects].get();
    // A registered address is removed two times in three and otherwise left; an unregistered one
    // is always registered.
    if (expected.count(h) != 0 && next() % 3 != 0) {
      Handle::UnregisterHandle(h);
      expected.erase(h);
    } else if (expected.count(h) == 0) {
      Handle::RegisterHandle(h);
      expected.insert(h);
    }
    // Every 997 steps, step 0 included, all 5000 addresses are compared with the set.
    if (step % 997 == 0) {
      for (const auto& object : objects) {
        ASSERT_EQ(Handle::IsRegistered(object.get()), expected.count(object.get()) != 0)
            << "step " << step;
      }
    }
  }
  // Removes the remaining entries so the registry ends without these addresses.
  for (const Handle* h : expected) Handle::UnregisterHandle(h);
}

// The handle check, one row per kind of handle.
struct KindCase {
  const HandleKind* kind;
  const char* not_registered;
  const char* wrong_class;
  qxDNNStatus status;
};

// One instance per kind of handle; each case resolves as FakeMultiModelTask, so a plain task
// counts as another class.
class HandleCheck : public ::testing::TestWithParam<KindCase> {
 protected:
  // The check refuses `handle` with `text` and the kind's status.
  static void ExpectRefused(const void* handle, const std::string& text) {
    const KindCase& c = GetParam();
    LogRecords errors(rtc::LS_ERROR);
    qxDNNStatus status = 0;
    EXPECT_EQ(ResolveHandle<FakeMultiModelTask>(handle, *c.kind, &status), nullptr);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(errors.single(), text);
  }
};

TEST_P(HandleCheck, RefusesNullNeverIssuedAndReleasedWithTheLookupText) {
  auto released = std::make_unique<FakeMultiModelTask>();
  // Kept as a number: only the address is compared, never dereferenced.
  volatile uintptr_t stale_address = reinterpret_cast<uintptr_t>(released.get());
  released.reset();
  const void* stale = reinterpret_cast<const void*>(stale_address);
  // A live address that was never registered.
  int never_issued = 0;
  ExpectRefused(nullptr, GetParam().not_registered);
  ExpectRefused(stale, GetParam().not_registered);
  ExpectRefused(&never_issued, GetParam().not_registered);
}

TEST_P(HandleCheck, RefusesAnotherClassWithTheClassText) {
  FakePacked packed;
  FakeTask plain_task;  // a task, but not of the class the call needs
  // Passed as Handle pointers, so the void pointer holds the address ResolveHandle expects.
  ExpectRefused(static_cast<Handle*>(&packed), GetParam().wrong_class);
  ExpectRefused(static_cast<Handle*>(&plain_task), GetParam().wrong_class);
}

TEST_P(HandleCheck, AcceptsALiveObjectOfTheClassOrADerivedOne) {
  const KindCase& c = GetParam();
  FakeMultiModelTask task;
  LogRecords records(rtc::LS_SENSITIVE);
  qxDNNStatus status = -1;
  EXPECT_EQ(ResolveHandle<FakeMultiModelTask>(&task, *c.kind, &status), &task);
  // A multi-model task also carries the task bit, so resolving it as FakeTask succeeds too.
  EXPECT_EQ(ResolveHandle<FakeTask>(&task, *c.kind, &status), &task);
  EXPECT_EQ(status, QX_DNN_STATUS_OK);
  EXPECT_TRUE(records.messages().empty());
}

const char kLongTaskText[] =
    "taskHandle is invalid. Initialize to a null pointer is required for a new task and a "
    "released taskHandle or taskHandle submited can not be resue again;";

// Each kind's texts and status written out literally and compared with the constants' contents.
INSTANTIATE_TEST_SUITE_P(
    Kinds, HandleCheck,
    ::testing::Values(
        KindCase{&kPackedModelHandleKind, "packed dnn handle is invalid",
                 "packed_model is null pointer", -6000004},
        KindCase{&kModelHandleKind, "dnn handle is invalid", "model is null pointer", -6000005},
        KindCase{&kTaskHandleKind, "taskHandle is invalid", "task is null pointer", -6000011},
        KindCase{&kContinueTaskHandleKind, "taskHandle is invalid", "invalid task handle",
                 -6000011},
        KindCase{&kInferTaskHandleKind, kLongTaskText, "multi_model_task is null pointer",
                 -6000011}));

}  // namespace
}  // namespace dnn
}  // namespace vanto
