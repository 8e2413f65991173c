// Memory running out in the middle of a write-back: from the Nth allocation of the
// writing thread on, every allocation of every thread fails (memory stays short, as
// under a real limit), for N = 0, 1, 2 ... until the write completes. Each failed write
// must end by throwing, leave every space lock free and lose nothing: once memory is
// back, the next write takes it all. Memory stays short until the write has left the
// space locks (what the store does with a failure of its own is the store's).
//
// The test program links the allocation-failure injection: the writing thread's
// allocations are counted; operator new, the framework heap and (without a sanitizer)
// the C library's allocator fail.
#include "StoreTestUtil.h"
#include "TestAccess.h"
#include "vnLss/tests/Watchdog.h"
#include "vnUtils/tests/faults/AllocationFailure.h"
#include <gtest/gtest.h>
#include <cstdint>
#include <thread>

using namespace vorn;
using namespace vorn::test;

namespace {

// Counted on this thread, every allocation from the nth (0-based) on fails, on every
// thread, while it lives.
class MemoryRunsOut {
public:
    explicit MemoryRunsOut(int64_t n) { ArmMemoryShortage(FaultScope::ThisThread, n + 1); }
    ~MemoryRunsOut() { DisarmAllocationFailure(); }
    MemoryRunsOut(const MemoryRunsOut&) = delete;
    MemoryRunsOut& operator=(const MemoryRunsOut&) = delete;
};

// Another thread takes and leaves every lock (a lock left held hangs it: the watchdog
// ends that; a collector pass may hold one for a moment).
void LeftByAll(std::initializer_list<CSpace*> locks)
{
    std::thread t([&] {
        for (CSpace* c : locks) CSpaceLock lock(c);
    });
    t.join();
}

// Runs step with memory running out from the nth allocation on, for n = 0, 1, ... until
// it completes; after each failure check() must hold. Returns the failures.
template <class Step, class Check>
int RunOutAtEachAllocation(Step&& step, Check&& check)
{
    for (int64_t n = 0;; ++n) {
        bool done = false;
        try {
            MemoryRunsOut out(n);
            done = step();
        } catch (const std::bad_alloc&) {
        }
        if (done) return int(n);
        SCOPED_TRACE(::testing::Message() << "memory ran out at allocation " << n);
        check();
        if (::testing::Test::HasFailure()) return int(n);
    }
}

} // namespace

// A write group of two spaces with dirty objects, changed roots and merged deletions.
TEST(OutOfMemory, AWriteBackThatRunsOutOfMemoryLeavesNoLockAndLosesNothing)
{
    Watchdog dog(120);
    auto bytes = std::make_shared<SharedBytes>();
    PersistStore* store = OpenStoreOn(bytes, QuietStoreSettings(false));
    PSpace* a = OpenPSpace(store, "A", nullptr);
    PSpace* b = OpenPSpace(store, "B", nullptr);
    std::vector<PNode*> nodes;
    {
        OrderedLocks locks(a->GetCSpace(), b->GetCSpace());
        const PSpaceLockPair pairs[] = {{a, PSPACE_LOCK_EXCLUSIVE}, {b, PSPACE_LOCK_EXCLUSIVE}};
        PersistStoreTxn* txn = store->OpenTxn(pairs, 2);
        for (PSpace* s : {a, b}) {
            ThreadSpaces ts(s);
            for (uint32_t i = 0; i < 3; ++i) {
                PNode* n = NewNodeIn(s->GetCSpace(), 100 + i);
                EXPECT_TRUE(s->AddRoot(("r" + std::to_string(i)).c_str(), n->AsAny()));
                nodes.push_back(n);
            }
        }
        txn->Close();
    }
    PersistTestAccess::SetWriteStageHook(store->GetWriter(), [](DosWriter::WriteStage stage) {
        if (stage == DosWriter::WriteStage::LocksLeft) DisarmAllocationFailure();
    });
    const int failures = RunOutAtEachAllocation(
        [&] {
            WriteDirtyObjectsToLss(*a, false);
            return true;
        },
        [&] {
            LeftByAll({a->GetCSpace(), b->GetCSpace()});
            EXPECT_TRUE(a->GetWriteState().m_dirty.IsScheduled());
            EXPECT_TRUE(b->GetWriteState().m_dirty.IsScheduled());
            EXPECT_EQ(a->GetWriteState().m_dirty.Size() + b->GetWriteState().m_dirty.Size(), 6);
        });
    PersistTestAccess::SetWriteStageHook(store->GetWriter(), nullptr);
    EXPECT_GT(failures, 3);
    EXPECT_FALSE(a->GetWriteState().m_dirty.IsScheduled());
    EXPECT_FALSE(b->GetWriteState().m_dirty.IsScheduled());
    for (PNode* n : nodes) {
        std::vector<uint8_t> stored;
        EXPECT_TRUE(ReadElement(store->GetLss(), n->m_pos.m_oid.AsSeid(), stored));
    }
    a->Close();
    b->Close();
    store->Close();
}

// An object whose queueing in the dirty set fails for want of memory is not left
// flagged dirty: its next change queues it (a flag without a place in the queue would
// keep every later change from the store).
TEST(OutOfMemory, AnObjectWhoseQueueingFailsIsNotLeftDirty)
{
    Watchdog dog(120);
    auto bytes = std::make_shared<SharedBytes>();
    PersistStore* store = OpenStoreOn(bytes, QuietStoreSettings(false));
    PSpace* a = OpenPSpace(store, "A", nullptr);
    DirtyObjectSet& dirty = a->GetWriteState().m_dirty;
    int failures = 0;
    {
        CSpaceLock lock(a->GetCSpace());
        // Enough objects for the queue to need new pages.
        for (uint32_t i = 0; i < 1500; ++i) {
            PNode* n = NewNodeIn(a->GetCSpace(), i);
            bool failed = false;
            try {
                MemoryRunsOut out(0);
                dirty.Add(n->AsPersistable());
            } catch (const std::bad_alloc&) {
                failed = true;
            }
            if (!failed) continue;
            ++failures;
            EXPECT_EQ(n->m_pos.m_flags & POS_DIRTY, 0u) << "object " << i;
            EXPECT_TRUE(dirty.Add(n->AsPersistable())) << "object " << i << " is never queued";
        }
        EXPECT_EQ(dirty.Size(), 1500);
        // They are no persistent objects: nothing to write.
        for (const IPersistablePtr& p : dirty.Take()) p.m_table->GetPersistObjState(p.m_object).m_flags = 0;
    }
    EXPECT_GT(failures, 0);
    a->Close();
    store->Close();
}
