// When a space dies: every open is given back by one close and only the last one
// writes and frees the space; a close under way, an open and a transaction each keep
// the space alive; a close given up leaves the space as it found it; an open of a space
// being destroyed waits for the end of the destruction and is woken by it.
#include "StoreTestUtil.h"
#include "TestAccess.h"
#include "vnLss/tests/Watchdog.h"
#include <gtest/gtest.h>
#include <thread>

using namespace vorn;
using namespace vorn::test;

namespace {

using Stage = PersistStore::CloseStage;

// Sets the root "R" of the space to a new node of the value.
OID SetRootNode(PSpace* space, uint32_t value)
{
    ThreadSpaces ts(space);
    Txn txn;
    space->RemoveRoot("R");
    PNode* n = NewNodeIn(space->GetCSpace(), value);
    EXPECT_TRUE(space->AddRoot("R", n->AsAny()));
    return n->m_pos.m_oid;
}

uint32_t RootValue(PSpace* space)
{
    ThreadSpaces ts(space);
    Txn txn;
    const IPersistablePtr p = space->GetRoot("R");
    return p.IsNull() ? 0 : static_cast<PNode*>(p.m_object)->m_value;
}

// The root value of the space name in the store that bytes hold, read after a reopen.
uint32_t StoredRootValue(const std::shared_ptr<SharedBytes>& bytes, const char* name)
{
    PersistStore* store = OpenStoreOn(bytes, QuietStoreSettings(false));
    const uint32_t v = RootValue(OpenPSpace(store, name, nullptr));
    store->Close();
    return v;
}

} // namespace

TEST(SpaceOpens, EveryOpenIsGivenBackByOneCloseAndOnlyTheLastWritesAndFrees)
{
    auto bytes = std::make_shared<SharedBytes>();
    PersistStore* store = OpenStoreOn(bytes, QuietStoreSettings(false));
    PSpace* first = OpenPSpace(store, "S", nullptr);
    PSpace* second = OpenPSpace(store, "S", nullptr);
    ASSERT_EQ(first, second);
    EXPECT_EQ(store->GetNumPSpaceReferences("S"), 2);
    SetRootNode(first, 7);
    const int64_t before = NumStoreTransactions(store->GetLss());
    first->Close();
    // The other opener still has the space, untouched and unwritten.
    EXPECT_EQ(store->GetNumPSpaceReferences("S"), 1);
    EXPECT_EQ(NumStoreTransactions(store->GetLss()), before);
    EXPECT_EQ(RootValue(second), 7u);
    SetRootNode(second, 8);
    second->Close();
    EXPECT_EQ(store->GetNumPSpaceReferences("S"), 0);
    EXPECT_GT(NumStoreTransactions(store->GetLss()), before);
    // The space is gone: closing it again is refused without reading it.
    EXPECT_THROW(store->ClosePSpace(second), ProgrammingErrorException);
    // A close beyond the opens takes nothing from a transaction's hold.
    PSpace* third = OpenPSpace(store, "S", nullptr);
    {
        ThreadSpaces ts(third);
        Txn txn;
        third->Close();
        EXPECT_THROW(third->Close(), ProgrammingErrorException);
        EXPECT_EQ(store->GetNumPSpaceReferences("S"), 1);
        SetRootNode(third, 9);
    }
    EXPECT_EQ(store->GetNumPSpaceReferences("S"), 0);
    store->Close();
    EXPECT_EQ(StoredRootValue(bytes, "S"), 9u);
}

// A root written as 5 is set to 6; the space's last close fails to write it. The space
// stays open with the change, and the close throws; a later close, or the store's,
// writes it. A write that never succeeds ends the store's close all the same, which
// reports the failure.
TEST(SpaceClose, AFailedCloseWriteKeepsTheChangeForALaterCloseOrTheStoresWhichReportsAFailure)
{
    enum { kLaterClose, kStoresClose, kNeverWritten };
    for (int c : {kLaterClose, kStoresClose, kNeverWritten}) {
        SCOPED_TRACE(c);
        Watchdog dog;
        auto bytes = std::make_shared<SharedBytes>();
        PersistStore* store = OpenStoreOn(bytes, QuietStoreSettings(false));
        PSpace* space = OpenPSpace(store, "S", nullptr);
        SetRootNode(space, 5);
        WriteDirtyObjectsToLss(*space, false);
        SetRootNode(space, 6);
        PNode::t_serialiseFails = true;
        EXPECT_THROW(space->Close(), PNode::SerialiseFailed);
        PNode::t_serialiseFails = c == kNeverWritten;
        if (c == kLaterClose) {
            PSpace* again = OpenPSpace(store, "S", nullptr);
            EXPECT_EQ(RootValue(again), 6u);
            again->Close();
        }
        std::exception_ptr failure;
        EXPECT_EQ(store->CloseReporting(&failure), c != kNeverWritten);
        PNode::t_serialiseFails = false;
        if (c == kNeverWritten) {
            EXPECT_THROW(std::rethrow_exception(failure), PNode::SerialiseFailed);
        }
        EXPECT_EQ(StoredRootValue(bytes, "S"), c == kNeverWritten ? 5u : 6u);
    }
}

// T1's last close is under way when T2 opens the space (taking it back) and closes it
// in full. T2's close is then not the last to end: T1's close, which still uses the
// space, destroys it, once.
TEST(SpaceClose, AnOpenAndACloseDuringTheLastCloseLeaveTheSpaceToTheCloseThatEndsLast)
{
    Watchdog dog;
    auto bytes = std::make_shared<SharedBytes>();
    PersistStore* store = OpenStoreOn(bytes, QuietStoreSettings(false));
    PSpace* space = OpenPSpace(store, "Q", nullptr);
    SetRootNode(space, 3);
    std::atomic<int> writes{0};
    std::vector<std::thread::id> destroyers;
    PersistTestAccess::SetCloseHook(store, [&](PSpace*, Stage stage) {
        if (stage == Stage::Destroying) {
            destroyers.push_back(std::this_thread::get_id());
            return;
        }
        if (writes.fetch_add(1) != 0) return;
        std::thread t2([&] {
            PSpace* again = OpenPSpace(store, "Q", nullptr);
            EXPECT_EQ(again, space);
            SetRootNode(again, 5);
            again->Close();
        });
        t2.join();
    });
    store->ClosePSpace(space);
    PersistTestAccess::SetCloseHook(store, nullptr);
    EXPECT_EQ(writes.load(), 2);
    ASSERT_EQ(destroyers.size(), 1u);
    EXPECT_EQ(destroyers[0], std::this_thread::get_id());
    EXPECT_EQ(store->GetNumPSpaceReferences("Q"), 0);
    store->Close();
    EXPECT_EQ(StoredRootValue(bytes, "Q"), 5u);
}

// A close given up (the space was opened again during its write) leaves the space on
// the writer's lists: its queued deletion is still carried out.
TEST(SpaceClose, AGivenUpCloseLeavesTheSpaceOnTheWritersLists)
{
    Watchdog dog;
    auto bytes = std::make_shared<SharedBytes>();
    PersistStore* store = OpenStoreOn(bytes, QuietStoreSettings(false));
    PSpace* space = OpenPSpace(store, "S", nullptr);
    const OID doomed = SetRootNode(space, 4);
    WriteDirtyObjectsToLss(*space, false);
    {
        ThreadSpaces ts(space);
        Txn txn;
        const IPersistablePtr p = space->GetRoot("R");
        ASSERT_TRUE(space->RemoveRoot("R"));
        space->AsyncPermanentlyDeleteSubTree(p);
    }
    PersistTestAccess::SetCloseHook(store, [&](PSpace*, Stage stage) {
        if (stage == Stage::Writing) {
            EXPECT_EQ(OpenPSpace(store, "S", nullptr), space);
        }
    });
    store->ClosePSpace(space);
    PersistTestAccess::SetCloseHook(store, nullptr);
    EXPECT_EQ(store->GetNumPSpaceReferences("S"), 1);
    EXPECT_TRUE(store->GetWriter().IsOnDeletionList(space));
    EXPECT_TRUE(store->GetLss()->SerialElementExists(doomed.AsSeid()));
    EXPECT_TRUE(store->GetWriter().DoDeletionStep());
    EXPECT_FALSE(store->GetLss()->SerialElementExists(doomed.AsSeid()));
    store->Close();
}

// An open of a space whose close destroys it waits (the entry is busy) and is woken
// when the destruction ends; it opens the space anew from what the close wrote.
TEST(SpaceClose, AnOpenWhileTheSpaceIsDestroyedWaitsAndIsWokenByTheEndOfTheClose)
{
    Watchdog dog;
    auto bytes = std::make_shared<SharedBytes>();
    PersistStore* store = OpenStoreOn(bytes, QuietStoreSettings(false));
    PSpace* space = OpenPSpace(store, "S", nullptr);
    SetRootNode(space, 6);
    std::thread opener;
    std::atomic<PSpace*> reopened{nullptr};
    std::atomic<bool> opened{false};
    bool waited = false;
    PersistTestAccess::SetCloseHook(store, [&](PSpace*, Stage stage) {
        if (stage != Stage::Destroying) return;
        opener = std::thread([&] {
            bool created = true;
            reopened.store(store->OpenPSpace("S", OM_OPEN_EXISTING, &created, nullptr));
            opened.store(true);
        });
        // Until the open either returned or waits for this close.
        while (!opened.load() && PersistTestAccess::NumWaitingOpens(store) == 0) std::this_thread::yield();
        waited = !opened.load();
    });
    store->ClosePSpace(space);
    PersistTestAccess::SetCloseHook(store, nullptr);
    ASSERT_TRUE(opener.joinable());
    opener.join();
    EXPECT_TRUE(waited);
    ASSERT_NE(reopened.load(), nullptr);
    EXPECT_EQ(RootValue(reopened.load()), 6u);
    EXPECT_EQ(store->GetNumPSpaceReferences("S"), 1);
    store->Close();
}

// A space opened inside a transaction and closed before the transaction ends is held
// by the transaction (whose lock it is): the transaction's end finishes the close. A
// store's close waits for the transactions that hold its spaces.
TEST(SpaceClose, ASpaceClosedInsideATransactionLivesUntilTheTransactionEnds)
{
    Watchdog dog;
    auto bytes = std::make_shared<SharedBytes>();
    PersistStore* store = OpenStoreOn(bytes, QuietStoreSettings(false));
    PSpace* a = OpenPSpace(store, "A", nullptr);
    {
        ThreadSpaces ts(a);
        Txn txn;
        bool created = false;
        PSpace* b = txn.Get()->OpenPSpace("B", OM_OPEN_ALWAYS, &created, nullptr);
        EXPECT_TRUE(created);
        EXPECT_EQ(store->GetNumPSpaceReferences("B"), 2);
        {
            ThreadSpaces tb(b);
            PNode* n = NewNodeIn(b->GetCSpace(), 9);
            EXPECT_TRUE(b->AddRoot("R", n->AsAny()));
        }
        b->Close();
        EXPECT_EQ(store->GetNumPSpaceReferences("B"), 1);
        EXPECT_EQ(b->GetName(), xstring("B"));
    }
    EXPECT_EQ(store->GetNumPSpaceReferences("B"), 0);
    // So does a space closed inside a transaction on it.
    {
        ThreadSpaces ts(a);
        Txn txn;
        a->Close();
        EXPECT_EQ(store->GetNumPSpaceReferences("A"), 1);
    }
    EXPECT_EQ(store->GetNumPSpaceReferences("A"), 0);
    store->Close();
    EXPECT_EQ(StoredRootValue(bytes, "B"), 9u);

    // The store's close waits for a transaction that holds a space (a space of the
    // store's to close): the change that the transaction makes once the close waits for
    // it is written by the close.
    store = OpenStoreOn(bytes, QuietStoreSettings(false));
    PSpace* b = OpenPSpace(store, "B", nullptr);
    std::atomic<bool> inside{false};
    std::atomic<bool> closed{false};
    std::thread holder([&] {
        ThreadSpaces ts(b);
        Txn txn;
        inside.store(true);
        while (!closed.load() && PersistTestAccess::NumWaitingCloses(store) == 0) std::this_thread::yield();
        if (closed.load()) {
            ADD_FAILURE() << "the store's close ended while a transaction held a space";
            return;
        }
        b->RemoveRoot("R");
        EXPECT_TRUE(b->AddRoot("R", NewNodeIn(b->GetCSpace(), 10)->AsAny()));
    });
    while (!inside.load()) std::this_thread::yield();
    store->Close();
    closed.store(true);
    holder.join();
    EXPECT_EQ(StoredRootValue(bytes, "B"), 10u);
}

// Broken rules are refused, never answered by freeing memory that a thread still uses:
// - a thread that made the space its own without an open runs a transaction (and, with
//   the lock taken directly, schedules a change) once the last close has decided to
//   destroy the space: the transaction is refused, and the change brings the writer to
//   no freed space;
// - the last close inside a transaction over spaces whose locks the caller holds, or
//   the end of such a transaction giving back the last hold, would free the space and
//   its CSpace under the caller's lock: refused, the space left open with its change,
//   which the store's close writes.
TEST(SpaceClose, ABrokenRuleIsRefusedRatherThanAnsweredByFreeingMemoryUnderAThread)
{
    enum { kTxnWithoutAnOpen, kLastCloseUnderTheCallersLock, kLastHoldUnderTheCallersLock };
    for (int c : {kTxnWithoutAnOpen, kLastCloseUnderTheCallersLock, kLastHoldUnderTheCallersLock}) {
        SCOPED_TRACE(c);
        Watchdog dog;
        auto bytes = std::make_shared<SharedBytes>();
        PersistStore* store = OpenStoreOn(bytes, QuietStoreSettings(false));
        PSpace* space = OpenPSpace(store, "S", nullptr);
        SetRootNode(space, 3);
        if (c == kTxnWithoutAnOpen) {
            bool refused = false;
            PersistTestAccess::SetCloseHook(store, [&](PSpace*, Stage stage) {
                if (stage != Stage::Destroying) return;
                std::thread t([&] {
                    ThreadSpaces ts(space);
                    try {
                        Txn txn;
                    } catch (const ProgrammingErrorException&) {
                        refused = true;
                    }
                    CSpaceLock lock(space->GetCSpace());
                    space->GetWriteState().m_dirty.Schedule();
                });
                t.join();
            });
            space->Close();
            PersistTestAccess::SetCloseHook(store, nullptr);
            EXPECT_TRUE(refused);
            EXPECT_EQ(store->GetWriter().GetNumDirtySpaces(), 0);
        } else {
            CSpace* cs = space->GetCSpace();
            {
                CSpaceLock lock(cs);
                const PSpaceLockPair pair{space, PSPACE_LOCK_EXCLUSIVE};
                PersistStoreTxn* txn = store->OpenTxn(&pair, 1);
                {
                    ThreadSpaces ts(space);
                    space->RemoveRoot("R");
                    EXPECT_TRUE(space->AddRoot("R", NewNodeIn(cs, 4)->AsAny()));
                }
                if (c == kLastCloseUnderTheCallersLock) {
                    EXPECT_THROW(space->Close(), ProgrammingErrorException);
                    EXPECT_EQ(store->GetNumPSpaceReferences("S"), 1);
                    txn->Close();
                } else {
                    bool created = true;
                    EXPECT_EQ(txn->OpenPSpace("S", OM_OPEN_EXISTING, &created, nullptr), space);
                    space->Close();
                    space->Close();
                    EXPECT_THROW(txn->Close(), ProgrammingErrorException);
                }
            }
            EXPECT_EQ(OpenPSpace(store, "S", nullptr), space);
            EXPECT_EQ(RootValue(space), 4u);
            if (c == kLastCloseUnderTheCallersLock) space->Close();
        }
        store->Close();
        EXPECT_EQ(StoredRootValue(bytes, "S"), c == kTxnWithoutAnOpen ? 3u : 4u);
    }
}

// A space is published counted and registered with the writer: another thread that
// opens and closes it in full right after the publication leaves it open, and it is on
// the writer's deletion list with its stored deletions from the start.
TEST(SpaceOpens, APublishedSpaceIsCountedAndRegisteredAlready)
{
    Watchdog dog;
    auto bytes = std::make_shared<SharedBytes>();
    PersistStore* store = OpenStoreOn(bytes, QuietStoreSettings(false));
    PSpace* space = OpenPSpace(store, "S", nullptr);
    SetRootNode(space, 1);
    WriteDirtyObjectsToLss(*space, false);
    {
        ThreadSpaces ts(space);
        Txn txn;
        const IPersistablePtr p = space->GetRoot("R");
        ASSERT_TRUE(space->RemoveRoot("R"));
        space->AsyncPermanentlyDeleteSubTree(p);
    }
    SetRootNode(space, 2);
    store->Close();

    store = OpenStoreOn(bytes, QuietStoreSettings(false));
    bool registered = false;
    PersistTestAccess::SetOpenHook(store, [&](PSpace* published) {
        registered = store->GetWriter().IsOnDeletionList(published);
        std::thread other([&] { OpenPSpace(store, "S", nullptr)->Close(); });
        other.join();
    });
    PSpace* opened = OpenPSpace(store, "S", nullptr);
    PersistTestAccess::SetOpenHook(store, nullptr);
    EXPECT_TRUE(registered);
    EXPECT_EQ(store->GetNumPSpaceReferences("S"), 1);
    EXPECT_EQ(RootValue(opened), 2u);
    EXPECT_TRUE(store->GetWriter().IsOnDeletionList(opened));
    store->Close();
}
