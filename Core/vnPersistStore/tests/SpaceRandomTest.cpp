// The space API under random concurrent use: several threads take random steps on a
// few space names (open, close, a close that fails before it writes, a last close of a
// thread's own space whose write fails, an exclusive transaction over one or two
// spaces, a transfer, a changed root, a subtree queued for deletion (now and then one
// whose walk always fails, which must hold back no other deletion), an open inside a
// transaction, reads under space locks taken directly, write all) while the writer
// thread runs; between rounds the store is closed, in every other round while a thread
// is still inside a last transaction that changes a root once the close has begun, and
// reopened, and what it holds is checked against a model of what was committed. The
// run is seeded (VORN_RANDOM_SEED overrides the seed); it ends after a number of
// steps, or earlier at a deadline, which only shortens it.
#include "StoreTestUtil.h"
#include "TestAccess.h"
#include "vnLss/tests/Watchdog.h"
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

using namespace vorn;
using namespace vorn::test;

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 30;
constexpr int kStepsPerRound = 300;
const char* const kNames[] = {"S0", "S1", "S2"};
const char* const kRoots[] = {"r0", "r1", "r2"};

// What the store must hold once every space is closed: the roots of each space, and
// the value of every object made persistent (or its deletion).
struct Model {
    std::mutex m_lock; // innermost: taken inside space locks, never the other way
    std::map<std::string, std::map<std::string, OID>> m_roots;
    std::map<OID, uint32_t> m_values;
    std::set<OID> m_deleted;
    uint32_t m_nextValue = 1;
    int m_failingDeletions = 0;
};

// One thread's opens: it uses only spaces it has open, and gives each open back.
using Opens = std::vector<std::pair<std::string, PSpace*>>;

// The close hook fails the next close of this thread before it writes.
thread_local bool t_failNextClose = false;
struct CloseFailed {};

class RandomRun {
public:
    RandomRun(uint32_t seed, std::chrono::steady_clock::time_point deadline) : m_seed(seed), m_deadline(deadline) {}

    void Run()
    {
        auto bytes = std::make_shared<SharedBytes>();
        for (int round = 0; round < kRounds && !Late(); ++round) {
            PersistStoreSettings s = QuietStoreSettings(true);
            m_store = OpenStoreOn(bytes, s);
            m_store->SetDosPeriod(1);
            // Widens the windows in which a close is under way, and fails a close asked to.
            PersistTestAccess::SetCloseHook(m_store, [](PSpace*, PersistStore::CloseStage stage) {
                std::this_thread::yield();
                if (stage == PersistStore::CloseStage::Writing && t_failNextClose) {
                    t_failNextClose = false;
                    throw CloseFailed{};
                }
            });
            const bool closeUnderTxns = round % 2 == 1;
            m_closing.store(false);
            m_inside.store(0);
            m_ready.store(0);
            m_lastTxnSpaces.clear();
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([this, round, t, closeUnderTxns] {
                    Walk(t, m_seed * 7919u + uint32_t(round) * 131u + uint32_t(t), closeUnderTxns);
                });
            if (closeUnderTxns) {
                // Every thread is inside its last transaction: the close waits for them.
                while (m_inside.load() < kThreads) std::this_thread::yield();
                PersistTestAccess::SetCloseHook(m_store, nullptr);
                m_closing.store(true);
                m_store->Close();
                for (std::thread& t : threads) t.join();
            } else {
                for (std::thread& t : threads) t.join();
                // Spaces left open are closed by the store.
                PersistTestAccess::SetCloseHook(m_store, nullptr);
                m_store->Close();
            }
            Check(bytes);
            if (::testing::Test::HasFailure()) return;
        }
    }

private:
    bool Late() const { return std::chrono::steady_clock::now() > m_deadline; }

    void Walk(int thread, uint32_t seed, bool closeUnderTxn)
    {
        std::mt19937 rng(seed);
        auto pick = [&](size_t n) { return size_t(rng() % n); };
        Opens opens;
        bool inside = false;
        try {
            for (int step = 0; step < kStepsPerRound && !Late(); ++step) {
                const uint32_t kind = rng() % 100;
                if (kind < 18 || opens.empty()) {
                    const char* name = kNames[pick(3)];
                    opens.emplace_back(name, OpenPSpace(m_store, name, nullptr));
                } else if (kind < 30) {
                    const size_t i = pick(opens.size());
                    const std::pair<std::string, PSpace*> open = opens[i];
                    PSpace* s = open.second;
                    opens.erase(opens.begin() + ptrdiff_t(i));
                    // A close that fails before it writes gives the open back and leaves
                    // the space open for the next open, or the store's close.
                    t_failNextClose = rng() % 4 == 0;
                    try {
                        s->Close();
                    } catch (const CloseFailed&) {
                    }
                    t_failNextClose = false;
                } else if (kind < 34) {
                    FailedCloseWrite(thread, rng);
                } else if (kind < 54) {
                    ChangeRoot(opens[pick(opens.size())], rng);
                } else if (kind < 66) {
                    TwoSpaceTxn(opens[pick(opens.size())], opens[pick(opens.size())], rng, false);
                } else if (kind < 72) {
                    TwoSpaceTxn(opens[pick(opens.size())], opens[pick(opens.size())], rng, true);
                } else if (kind < 82) {
                    QueueDeletion(opens[pick(opens.size())], rng);
                } else if (kind < 90) {
                    OpenInsideTxn(opens, opens[pick(opens.size())], kNames[pick(3)], rng);
                } else if (kind < 94) {
                    ReadUnderDirectLocks(opens[pick(opens.size())], opens[pick(opens.size())]);
                } else {
                    m_store->WriteAllDirtyObjectsToLss(rng() % 2 == 0);
                }
            }
            if (closeUnderTxn) {
                // One thread is inside a transaction when the store's close begins; its
                // change must be written by that close. (Only one: a fresh transaction
                // may wait behind the writer, which may wait for that one.) The threads'
                // opens are left to the store.
                if (opens.empty()) opens.emplace_back(kNames[0], OpenPSpace(m_store, kNames[0], nullptr));
                // No thread waits holding a lock another one needs: all have ended their
                // steps before any enters its last transaction.
                m_ready.fetch_add(1);
                while (m_ready.load() < kThreads) std::this_thread::yield();
                const auto& open = opens[pick(opens.size())];
                bool claimed;
                {
                    std::lock_guard<std::mutex> lock(m_model.m_lock);
                    claimed = m_lastTxnSpaces.empty() && m_lastTxnSpaces.insert(open.first).second;
                }
                if (!claimed) {
                    m_inside.fetch_add(1);
                    inside = true;
                    return;
                }
                ThreadSpaces ts(open.second);
                Txn txn;
                m_inside.fetch_add(1);
                inside = true;
                while (!m_closing.load()) std::this_thread::yield();
                for (int i = 0; i < 100; ++i) std::this_thread::yield();
                SetRoot(open.first, open.second, rng);
                return;
            }
            // Half the threads leave their spaces for the store's close.
            if (rng() % 2 == 0)
                for (auto& [name, s] : opens) s->Close();
        } catch (...) {
            ADD_FAILURE() << "seed " << seed << ": " << DescribeException(std::current_exception()).c_str();
            if (closeUnderTxn && !inside) {
                m_ready.fetch_add(1);
                m_inside.fetch_add(1);
            }
        }
    }

    // Inside the space's lock and the model's: a new node, or a new value of one.
    void SetRoot(const std::string& name, PSpace* s, std::mt19937& rng)
    {
        ThreadSpaces ts(s);
        std::lock_guard<std::mutex> lock(m_model.m_lock);
        const char* root = kRoots[rng() % 3];
        const uint32_t value = m_model.m_nextValue++;
        const IPersistablePtr p = s->GetRoot(root);
        if (!p.IsNull() && rng() % 2 == 0) {
            auto* n = static_cast<PNode*>(p.m_object);
            SetValue(n, value);
            m_model.m_values[n->m_pos.m_oid] = value;
            return;
        }
        s->RemoveRoot(root);
        PNode* n = NewNodeIn(s->GetCSpace(), value);
        EXPECT_TRUE(s->AddRoot(root, n->AsAny()));
        m_model.m_roots[name][root] = n->m_pos.m_oid;
        m_model.m_values[n->m_pos.m_oid] = value;
    }

    void ChangeRoot(const std::pair<std::string, PSpace*>& open, std::mt19937& rng)
    {
        ThreadSpaces ts(open.second);
        Txn txn;
        SetRoot(open.first, open.second, rng);
    }

    // The thread's own space (no other thread uses it) is changed and closed, and the
    // write of that last close fails: the close throws (unless the writer thread wrote
    // the change first) and the change stays in the open space, for the next open and
    // close of it, or the store's close.
    void FailedCloseWrite(int thread, std::mt19937& rng)
    {
        const std::string name = "own" + std::to_string(thread);
        const std::pair<std::string, PSpace*> open(name, OpenPSpace(m_store, name.c_str(), nullptr));
        ChangeRoot(open, rng);
        PNode::t_serialiseFails = true;
        try {
            open.second->Close();
        } catch (const PNode::SerialiseFailed&) {
        }
        PNode::t_serialiseFails = false;
    }

    // An exclusive transaction over two spaces (or one twice): both change a root, or
    // the second's content moves into the first.
    void TwoSpaceTxn(const std::pair<std::string, PSpace*>& a, const std::pair<std::string, PSpace*>& b,
                     std::mt19937& rng, bool transfer)
    {
        // Threads take two space locks in the order of the names (see OpenInsideTxn).
        CSpace* ca = a.second->GetCSpace();
        CSpace* cb = b.second->GetCSpace();
        CSpace* first = a.first <= b.first ? ca : cb;
        CSpace* second = a.first <= b.first ? cb : ca;
        first->Lock();
        if (second != first) second->Lock();
        const PSpaceLockPair pairs[] = {{a.second, PSPACE_LOCK_EXCLUSIVE}, {b.second, PSPACE_LOCK_EXCLUSIVE}};
        PersistStoreTxn* txn = m_store->OpenTxn(pairs, a.second == b.second ? 1 : 2);
        // A transfer goes from the later name to the earlier: the move takes the two
        // dirty sets' locks destination first, which is safe under both space locks,
        // but ThreadSanitizer would count the two directions as an inversion.
        if (transfer && a.first < b.first) {
            txn->TransferPSpace(a.second, b.second);
            std::lock_guard<std::mutex> lock(m_model.m_lock);
            m_model.m_roots[b.first].clear();
        } else {
            SetRoot(a.first, a.second, rng);
            SetRoot(b.first, b.second, rng);
        }
        txn->Close();
        if (second != first) second->Unlock();
        first->Unlock();
    }

    // Reads the roots of two spaces (or one twice) under their locks taken directly, in
    // the order of the names, as a decoding task or a collection pass takes a lock:
    // the first entry is fresh and waits behind the writer's turn, the second is nested.
    void ReadUnderDirectLocks(const std::pair<std::string, PSpace*>& a, const std::pair<std::string, PSpace*>& b)
    {
        const auto& first = a.first <= b.first ? a : b;
        const auto& second = a.first <= b.first ? b : a;
        CSpaceLock lock1(first.second->GetCSpace());
        CSpaceLock lock2(second.second->GetCSpace());
        for (const auto* open : {&first, &second}) {
            ThreadSpaces ts(open->second);
            for (const char* root : kRoots) open->second->GetRoot(root);
        }
    }

    void QueueDeletion(const std::pair<std::string, PSpace*>& open, std::mt19937& rng)
    {
        ThreadSpaces ts(open.second);
        Txn txn;
        std::lock_guard<std::mutex> lock(m_model.m_lock);
        const char* root = kRoots[rng() % 3];
        const IPersistablePtr p = open.second->GetRoot(root);
        if (p.IsNull()) return;
        const OID oid = p.m_table->GetPersistObjState(p.m_object).m_oid;
        // A few in a run: every batch of their space tries them again.
        const bool fails = m_model.m_failingDeletions < 3 && rng() % 5 == 0;
        m_model.m_failingDeletions += fails ? 1 : 0;
        if (fails) {
            // Its deletion keeps failing: it stays stored, with this value.
            auto* n = static_cast<PNode*>(p.m_object);
            const uint32_t value = m_model.m_nextValue++ | PNode::kWalkFails;
            SetValue(n, value);
            m_model.m_values[oid] = value;
        }
        open.second->RemoveRoot(root);
        open.second->AsyncPermanentlyDeleteSubTree(p);
        m_model.m_roots[open.first].erase(root);
        if (!fails) m_model.m_deleted.insert(oid);
    }

    // A transaction on one space opens another (maybe the same) inside it; the open is
    // the thread's to give back. The inner name does not come before the outer one, so
    // that threads never wait for each other's space locks in a circle.
    void OpenInsideTxn(Opens& opens, std::pair<std::string, PSpace*> outer, const char* name, std::mt19937& rng)
    {
        if (std::string(name) < outer.first) name = outer.first.c_str();
        ThreadSpaces ts(outer.second);
        Txn txn;
        bool created = false;
        PSpace* inner = txn.Get()->OpenPSpace(name, OM_OPEN_ALWAYS, &created, nullptr);
        opens.emplace_back(name, inner);
        SetRoot(name, inner, rng);
    }

    // Reopens the store and compares it with the model.
    void Check(const std::shared_ptr<SharedBytes>& bytes)
    {
        PersistStore* store = OpenStoreOn(bytes, QuietStoreSettings(false));
        std::vector<PSpace*> spaces;
        for (const auto& [name, roots] : m_model.m_roots) spaces.push_back(OpenPSpace(store, name.c_str(), nullptr));
        // Queued deletions resume with their spaces open; run them to the end (those that
        // keep failing stay queued).
        for (int step = 0; step < 300; ++step) {
            try {
                if (!store->GetWriter().DoDeletionStep()) break;
            } catch (const std::runtime_error&) {
            }
        }
        size_t i = 0;
        for (const auto& [name, roots] : m_model.m_roots) {
            PSpace* s = spaces[i++];
            ThreadSpaces ts(s);
            Txn txn;
            EXPECT_EQ(s->GetRoots().GetMap().size(), roots.size()) << "space " << name << ", seed " << m_seed;
            for (const auto& [root, oid] : roots) {
                const IPersistablePtr p = s->GetRoot(root.c_str());
                ASSERT_FALSE(p.IsNull()) << name << "/" << root << ", seed " << m_seed;
                EXPECT_EQ(p.m_table->GetPersistObjState(p.m_object).m_oid, oid) << name << "/" << root;
            }
        }
        ILogStructuredStore* lss = store->GetLss();
        if (!spaces.empty()) {
            ThreadSpaces ts(spaces.front());
            Txn txn;
            for (const auto& [oid, value] : m_model.m_values) {
                if (m_model.m_deleted.count(oid)) {
                    EXPECT_FALSE(lss->SerialElementExists(oid.AsSeid())) << "a deleted object is stored, seed " << m_seed;
                    continue;
                }
                const IPersistablePtr p = spaces.front()->TryBindObject(oid);
                ASSERT_FALSE(p.IsNull()) << "an object is missing, seed " << m_seed;
                EXPECT_EQ(static_cast<PNode*>(p.m_object)->m_value, value) << "seed " << m_seed;
            }
        }
        for (PSpace* s : spaces) s->Close();
        store->Close();
    }

    uint32_t m_seed;
    std::chrono::steady_clock::time_point m_deadline;
    PersistStore* m_store = nullptr;
    Model m_model;
    std::atomic<int> m_ready{0};       // threads done with their steps
    std::atomic<int> m_inside{0};      // threads inside their last transaction
    std::set<std::string> m_lastTxnSpaces; // the spaces of those, under the model's lock
    std::atomic<bool> m_closing{false}; // the store's close is about to begin
};

uint32_t Seed()
{
    const char* env = std::getenv("VORN_RANDOM_SEED");
    return env ? uint32_t(std::strtoul(env, nullptr, 10)) : 20261209u;
}

} // namespace

TEST(SpaceApiRandomized, ConcurrentStepsLeaveWhatWasCommitted)
{
    Watchdog dog(300);
    const uint32_t seed = Seed();
    RecordProperty("seed", int(seed));
    RandomRun run(seed, std::chrono::steady_clock::now() + std::chrono::seconds(15));
    run.Run();
}
