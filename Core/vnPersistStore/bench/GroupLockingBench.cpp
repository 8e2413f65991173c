// How long the writer takes to lock a busy write group. A and B are one group; two
// threads run staggered space transactions on A and B (each held for a while, then left
// for a short gap or none, B half a hold behind A), so that one of them is nearly
// always held. Each iteration times WriteGroup(A), in the same run for four ways of
// taking the group's locks:
//   ordered   - wait for each lock in address order while holding the ones before it
//               (the baseline; it can deadlock against a transaction that enters the
//               locks in the other order),
//   bounded   - the writer's former scheme: waits holding nothing, then after two misses
//               waits holding locks, each time up to a longer bound,
//   tryRest   - waits holding nothing only: wait for one, try the rest, on a miss leave
//               all and wait for the missed one (only the short configuration: at 40 ms
//               it takes seconds),
//   turn      - the writer's scheme now: it announces its turn, fresh entries wait
//               behind it, and it waits holding nothing.
// With direct set the two threads take the space locks directly instead (CSpace::Lock,
// as a decoding task does), which the turn holds back as it does transactions.
// The first three are the baselines, kept here only: the benchmark takes the group's
// locks by them and then has the writer write the group (whose locks it then enters
// again at once, on the same thread).
// Counters: misses per write (a lock found taken after another was held), the longest
// write, the longest wait of a transaction for its lock.
#include "../tests/PersistTestUtil.h"
#include "../tests/TestAccess.h"
#include "vnPersistStore/PersistStore.h"
#include "vnPersistStore/PersistStoreTxn.h"
#include "vnPersistStore/SpaceOperations.h"
#include <benchmark/benchmark.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

using namespace vorn;
using namespace vorn::test;

namespace {

using Clock = std::chrono::steady_clock;

struct Holding {
    std::chrono::microseconds held;
    std::chrono::microseconds gap;
};
constexpr Holding kHoldings[] = {{std::chrono::microseconds(40000), std::chrono::microseconds(200)},
                                 {std::chrono::microseconds(6000), std::chrono::microseconds(300)},
                                 {std::chrono::microseconds(20000), std::chrono::microseconds(0)}};

enum Scheme { kOrdered, kBounded, kTryRest, kTurn };

// The baselines' ways of waiting: after missesBeforeHeldWaits misses (a lock found
// taken while others were held) a wait for a lock while others are held, bounded by
// twice the longest wait seen for a missed lock, doubling per miss; or, unbounded, as
// long as it takes (the order of the addresses).
struct LockWaiting {
    int32_t m_missesBeforeHeldWaits;
    bool m_unboundedHeldWaits;
};

LockWaiting WaitingOf(Scheme s)
{
    switch (s) {
    case kOrdered: return LockWaiting{0, true};
    case kTryRest: return LockWaiting{INT_MAX, false};
    default: return LockWaiting{2, false};
    }
}

constexpr std::chrono::milliseconds kMinHeldWait{1};
constexpr std::chrono::microseconds kHeldWaitPoll{50};

// Waits up to bound for c while holding other locks of the group; false when the bound
// passed (or is zero).
bool WaitHolding(CSpace* c, Clock::duration bound, const LockWaiting& w)
{
    if (bound <= Clock::duration::zero()) return false;
    if (w.m_unboundedHeldWaits) {
        c->Lock();
        return true;
    }
    // The space lock has no timed wait: poll it, often enough to catch the short gaps
    // between a busy thread's transactions.
    const Clock::time_point deadline = Clock::now() + bound;
    for (;;) {
        if (c->TryLock()) return true;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(kHeldWaitPoll, deadline - now));
    }
}

// Takes the locks of order (ascending addresses) as a baseline does; returns the misses.
// The caller leaves them.
int64_t LockBaseline(const std::vector<CSpace*>& order, const LockWaiting& w, std::vector<CSpace*>& held)
{
    int64_t misses = 0;
    Clock::duration bound = w.m_missesBeforeHeldWaits <= 0 ? kMinHeldWait : Clock::duration::zero();
    Clock::duration longestWait = Clock::duration::zero();
    size_t first = 0; // the lock waited for while none is held
    for (;;) {
        const Clock::time_point t = Clock::now();
        order[first]->Lock();
        longestWait = std::max(longestWait, Clock::now() - t);
        held.push_back(order[first]);
        size_t missed = order.size();
        for (size_t i = 0; i < order.size(); ++i) {
            if (i == first) continue;
            if (!order[i]->TryLock() && !WaitHolding(order[i], bound, w)) {
                missed = i;
                break;
            }
            held.push_back(order[i]);
        }
        if (missed == order.size()) return misses;
        for (auto it = held.rbegin(); it != held.rend(); ++it) (*it)->Unlock();
        held.clear();
        if (++misses >= w.m_missesBeforeHeldWaits)
            bound = std::max({2 * bound, 2 * longestWait, Clock::duration(kMinHeldWait)});
        first = missed;
    }
}

// A store on the process's memory storage with the spaces A and B, each with a
// persistent root node; no writer thread.
struct BusyPair {
    BusyPair()
    {
        RegisterTestClasses();
        PersistStoreSettings s;
        s.startObjectDeletion = false;
        m_store = OpenPersistStore("memfile", OM_CREATE_ALWAYS, &s);
        // The memory storage outlives the store: each run has spaces of its own.
        static int runs = 0;
        ++runs;
        for (int i = 0; i < 2; ++i) {
            const std::string name = (i == 0 ? "A" : "B") + std::to_string(runs);
            m_spaces[i] = OpenPSpace(m_store, name.c_str(), nullptr);
            RestoreThreadPSpace p(m_spaces[i]);
            RestoreThreadCSpace c(m_spaces[i]->GetCSpace());
            CSpaceLock lock(m_spaces[i]->GetCSpace());
            auto* n = new PNode;
            m_spaces[i]->GetCSpace()->RegisterGcObject(n->AsAny());
            m_spaces[i]->AddRoot("R", n->AsAny());
            m_nodes[i] = n;
        }
    }
    ~BusyPair()
    {
        Stop();
        m_store->Close();
    }
    // Thread i runs transactions on space i: each holds the space's lock for held and
    // marks its node dirty, then the thread waits gap (none: back to back). The longest
    // wait of a transaction for its lock is kept.
    void Start(Holding h, bool direct)
    {
        for (int i = 0; i < 2; ++i)
            m_holders[i] = std::thread([this, h, i, direct] {
                RestoreThreadPSpace p(m_spaces[i]);
                RestoreThreadCSpace c(m_spaces[i]->GetCSpace());
                if (i == 1) std::this_thread::sleep_for(h.held / 2);
                while (!m_stop.load()) {
                    const Clock::time_point t0 = Clock::now();
                    // The space lock taken directly (as a decoding task or a collection
                    // pass does), or a space transaction.
                    PersistStoreTxn* txn = nullptr;
                    if (direct) m_spaces[i]->GetCSpace()->Lock();
                    else txn = OpenPSpaceTxn(PSPACE_LOCK_EXCLUSIVE);
                    const int64_t waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
                    int64_t longest = m_longestTxnWaitUs.load();
                    while (waited > longest && !m_longestTxnWaitUs.compare_exchange_weak(longest, waited)) {
                    }
                    MarkPersistableAsDirtyWithoutTrace(*m_spaces[i], m_nodes[i]->AsPersistable());
                    std::this_thread::sleep_for(h.held);
                    if (direct) m_spaces[i]->GetCSpace()->Unlock();
                    else ClosePSpaceTxn(txn);
                    if (h.gap.count() > 0) std::this_thread::sleep_for(h.gap);
                }
            });
    }
    void Stop()
    {
        m_stop.store(true);
        for (std::thread& t : m_holders)
            if (t.joinable()) t.join();
    }
    PersistStore* m_store = nullptr;
    PSpace* m_spaces[2] = {};
    PNode* m_nodes[2] = {};
    std::thread m_holders[2];
    std::atomic<bool> m_stop{false};
    std::atomic<int64_t> m_longestTxnWaitUs{0};
};

void BM_WriteBusyGroup(benchmark::State& state)
{
    const Holding holding = kHoldings[state.range(0)];
    const Scheme scheme = Scheme(state.range(1));
    const bool direct = state.range(2) != 0;
    BusyPair pair;
    DosWriter& writer = pair.m_store->GetWriter();
    int64_t misses = 0;
    PersistTestAccess::SetWriteStageHook(writer, [&](DosWriter::WriteStage stage) {
        if (stage == DosWriter::WriteStage::LockTaken) ++misses;
    });
    pair.Start(holding, direct);
    double longest = 0;
    for (auto _ : state) {
        // Both spaces have something to write and are one group again.
        while (!pair.m_spaces[0]->GetWriteState().m_dirty.IsScheduled()) std::this_thread::sleep_for(holding.gap);
        writer.LinkWriteGroup(pair.m_spaces[0], pair.m_spaces[1]);
        const Clock::time_point t0 = Clock::now();
        std::vector<CSpace*> held;
        if (scheme != kTurn) {
            std::vector<CSpace*> order{pair.m_spaces[0]->GetCSpace(), pair.m_spaces[1]->GetCSpace()};
            std::sort(order.begin(), order.end());
            misses += LockBaseline(order, WaitingOf(scheme), held);
        }
        writer.WriteGroup(pair.m_spaces[0], false);
        for (auto it = held.rbegin(); it != held.rend(); ++it) (*it)->Unlock();
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(s);
        longest = std::max(longest, s);
    }
    pair.Stop();
    PersistTestAccess::SetWriteStageHook(writer, nullptr);
    state.counters["misses"] = benchmark::Counter(double(misses), benchmark::Counter::kAvgIterations);
    state.counters["longest_ms"] = longest * 1e3;
    state.counters["txn_wait_ms"] = double(pair.m_longestTxnWaitUs.load()) / 1e3;
}

void Configurations(benchmark::internal::Benchmark* b)
{
    for (int holding = 0; holding < 3; ++holding) {
        for (int scheme : {kOrdered, kBounded, kTryRest, kTurn})
            if (scheme != kTryRest || holding == 1) b->Args({holding, scheme, 0});
        b->Args({holding, kTurn, 1});
    }
}
BENCHMARK(BM_WriteBusyGroup)
    ->Apply(Configurations)
    ->ArgNames({"holding", "scheme", "direct"})
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
