// How the writer takes the locks of a write group: it waits for one only while it holds
// none (a transaction may wait for that one while holding the lock the writer waits
// for), and threads that keep one of the group's locks taken at any moment cannot keep
// it from writing: behind its announced turn, every fresh entry waits (or a fresh try
// fails), whether through a transaction or the space lock taken directly.
#include "StoreTestUtil.h"
#include "TestAccess.h"
#include "vnLss/tests/Watchdog.h"
#include <gtest/gtest.h>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <atomic>
#include <thread>

using namespace vorn;
using namespace vorn::test;

namespace {

using Stage = DosWriter::WriteStage;

// A thread that takes and leaves space locks when asked, as a transaction would.
class LockHolder {
public:
    LockHolder() : m_thread([this] { Run(); }) {}
    ~LockHolder()
    {
        Do([this] {
            LeaveAllHere();
            m_stop = true;
        });
        m_thread.join();
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // Takes c unless another thread holds it; false then.
    bool Take(CSpace* c)
    {
        bool taken = false;
        Do([&] {
            taken = c->TryLock();
            if (taken) m_held.push_back(c);
        });
        return taken;
    }
    void LeaveAll()
    {
        Do([this] { LeaveAllHere(); });
    }
    // Takes other and then leaves the one it holds.
    bool Swap(CSpace* other)
    {
        bool taken = false;
        Do([&] {
            taken = other->TryLock();
            if (!taken) return;
            LeaveAllHere();
            m_held.push_back(other);
        });
        return taken;
    }

private:
    void LeaveAllHere()
    {
        for (CSpace* c : m_held) c->Unlock();
        m_held.clear();
    }
    // Runs f on the holder's thread and waits for it.
    void Do(std::function<void()> f)
    {
        std::unique_lock<std::mutex> l(m_lock);
        m_job = std::move(f);
        m_changed.notify_all();
        m_changed.wait(l, [this] { return !m_job; });
    }
    void Run()
    {
        std::unique_lock<std::mutex> l(m_lock);
        while (!m_stop) {
            m_changed.wait(l, [this] { return bool(m_job); });
            m_job();
            m_job = nullptr;
            m_changed.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::function<void()> m_job;
    bool m_stop = false;
    std::vector<CSpace*> m_held;
    std::thread m_thread;
};

// A store without a writer thread with the spaces "A" and "B" in one write group, each
// with a change to write; low and high are their CSpaces by address.
struct LinkedPair {
    LinkedPair()
    {
        const PSpaceLockPair pairs[] = {{m_a, PSPACE_LOCK_EXCLUSIVE}, {m_b, PSPACE_LOCK_EXCLUSIVE}};
        {
            // The second lock is free: taken by a try, it sets no order between the two
            // locks for ThreadSanitizer, which a test below enters in both orders.
            CSpaceLock lockA(m_a->GetCSpace());
            EXPECT_TRUE(m_b->GetCSpace()->TryLock());
            PersistStoreTxn* txn = m_store->OpenTxn(pairs, 2);
            for (PSpace* s : {m_a, m_b}) {
                ThreadSpaces ts(s);
                EXPECT_TRUE(s->AddRoot("R", NewNodeIn(s->GetCSpace(), 1)->AsAny()));
            }
            txn->Close();
            m_b->GetCSpace()->Unlock();
        }
        m_low = std::min(m_a->GetCSpace(), m_b->GetCSpace());
        m_high = std::max(m_a->GetCSpace(), m_b->GetCSpace());
    }
    ~LinkedPair()
    {
        PersistTestAccess::SetWriteStageHook(Writer(), nullptr);
        m_store->Close();
    }
    DosWriter& Writer() { return m_store->GetWriter(); }
    bool Written() { return !m_a->GetWriteState().m_dirty.IsScheduled() && !m_b->GetWriteState().m_dirty.IsScheduled(); }
    // Another thread can take both locks.
    bool BothFree()
    {
        bool free = false;
        std::thread t([&] {
            for (CSpace* c : {m_low, m_high})
                if (!c->TryLock()) return;
            free = true;
            m_high->Unlock();
            m_low->Unlock();
        });
        t.join();
        return free;
    }

    Watchdog m_dog;
    std::shared_ptr<SharedBytes> m_bytes = std::make_shared<SharedBytes>();
    PersistStore* m_store = OpenStoreOn(m_bytes, QuietStoreSettings(false));
    PSpace* m_a = OpenPSpace(m_store, "A", nullptr);
    PSpace* m_b = OpenPSpace(m_store, "B", nullptr);
    CSpace* m_low = nullptr;
    CSpace* m_high = nullptr;
};

} // namespace

// Two threads that take the group's locks directly, in staggered turns: whenever the
// writer finds a lock taken (and turns to wait for it, holding none), the other thread
// takes the other lock before the first leaves its own. Without the turn they keep the
// writer from ever holding both; behind it the fresh try fails, and the writer holds
// both at its next try.
TEST(GroupLocking, ThreadsTakingTheLocksDirectlyInStaggeredTurnsDoNotKeepTheWriterOut)
{
    LinkedPair f;
    LockHolder holders[2];
    CSpace* held[2] = {f.m_high, nullptr};
    ASSERT_TRUE(holders[0].Take(f.m_high));
    int misses = 0;
    int refused = 0;
    PersistTestAccess::SetWriteStageHook(f.Writer(), [&](Stage stage) {
        if (stage != Stage::LockTaken) return;
        ++misses;
        const int x = held[0] ? 0 : 1; // the holder of the lock the writer waits for next
        const int y = 1 - x;
        if (misses > 12) {
            ADD_FAILURE() << "the writer keeps missing";
        } else {
            CSpace* other = held[x] == f.m_low ? f.m_high : f.m_low;
            if (holders[y].Take(other)) held[y] = other;
            else ++refused;
        }
        holders[x].LeaveAll();
        held[x] = nullptr;
    });
    std::thread writer([&] { f.Writer().WriteGroup(f.m_a, false); });
    writer.join();
    PersistTestAccess::SetWriteStageHook(f.Writer(), nullptr);
    for (LockHolder& h : holders) h.LeaveAll();
    EXPECT_EQ(misses, 1);
    EXPECT_EQ(refused, 1);
    EXPECT_TRUE(f.Written());
    EXPECT_TRUE(f.BothFree());
}

// The hang of an open inside a transaction with a writer that waits while it holds a
// lock: it would hold the lower lock of the group and wait for the higher, which a
// transaction holds while it waits for the lower (as an open of that space inside the
// transaction does). The writer leaves the lower before it waits for the higher, and
// the transaction's nested entry passes the writer's turn.
TEST(GroupLocking, TheWriterWaitsForALockOnlyWhileItHoldsNone)
{
    LinkedPair f;
    std::atomic<bool> missed{false};
    PersistTestAccess::SetWriteStageHook(f.Writer(), [&](Stage stage) {
        if (stage == Stage::LockTaken) missed.store(true);
    });
    std::thread writer;
    {
        CSpaceLock high(f.m_high);
        writer = std::thread([&] { f.Writer().WriteGroup(f.m_a, false); });
        while (!missed.load()) std::this_thread::yield();
        CSpaceLock low(f.m_low);
    }
    writer.join();
    EXPECT_TRUE(f.Written());
    EXPECT_TRUE(f.BothFree());
}

// The writer's turn: a transaction is inside A when the writer begins to write the
// group. A fresh entry into B (a transaction, or the lock taken directly as a
// collection pass or a decoding task does) waits behind the writer (which waits for
// A's alone) and enters B only once the writer has taken the group's state; a
// transaction already inside goes on into B, nested.
TEST(GroupLocking, AFreshEntryWaitsBehindTheWriterAndANestedEntryGoesOn)
{
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "the lock taken directly" : "a transaction");
        LinkedPair f;
        std::atomic<bool> announced{false};
        PersistTestAccess::SetWriteStageHook(f.Writer(), [&](Stage stage) {
            if (stage == Stage::TurnAnnounced) announced.store(true);
        });
        std::atomic<bool> leaveA{false};
        std::atomic<bool> enteredA{false};
        std::atomic<bool> nestedEntered{false};
        bool nestedTook = false;
        std::thread insideA([&] {
            ThreadSpaces ts(f.m_a);
            Txn txn;
            enteredA.store(true);
            while (!announced.load()) std::this_thread::yield();
            // Nested: enters B's lock although the writer's turn is announced on it.
            bool created = false;
            PSpace* b = txn.Get()->OpenPSpace("B", OM_OPEN_EXISTING, &created, nullptr);
            nestedTook = f.m_b->GetRoots().IsDirty();
            nestedEntered.store(true);
            while (!leaveA.load()) std::this_thread::yield();
            b->Close();
        });
        while (!enteredA.load()) std::this_thread::yield();
        std::thread writer([&] { f.Writer().WriteGroup(f.m_a, false); });
        while (!nestedEntered.load()) std::this_thread::yield();
        EXPECT_TRUE(nestedTook) << "the writer took B's state while a transaction was inside A";
        // Fresh: waits behind the writer, and so finds B's state taken when it enters.
        std::atomic<bool> freshEntered{false};
        bool stateTaken = false;
        std::thread fresh([&] {
            ThreadSpaces ts(f.m_b);
            if (direct) {
                CSpaceLock lock(f.m_b->GetCSpace());
                stateTaken = !f.m_b->GetRoots().IsDirty();
            } else {
                Txn txn;
                stateTaken = !f.m_b->GetRoots().IsDirty();
            }
            freshEntered.store(true);
        });
        while (!freshEntered.load() && CSpace::GetNumWaitingForTurn() == 0) std::this_thread::yield();
        leaveA.store(true);
        insideA.join();
        writer.join();
        fresh.join();
        EXPECT_TRUE(stateTaken) << "a fresh entry into B came before the writer took its state";
        EXPECT_TRUE(f.Written());
        EXPECT_TRUE(f.BothFree());
    }
}
