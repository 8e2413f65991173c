// Memory running out at any allocation, in the manner of SQLite's out-of-memory tests:
// each scenario is run once with the allocations counted, then again and again with the
// Nth one failing (std::bad_alloc from operator new, null from the framework heap), for
// N = 1, 2, 3 ... (with a stride when there are many) until a run completes without
// meeting the failure. Every run must end by itself (a watchdog fails a hang) with an
// error or with success, never abort; afterwards every lock must be free (the check
// runs on a thread of its own, which would wait for a lock left held) and the store must
// open again with everything that was committed before the failure.
//
// Counted first are the allocations of the scenario's own thread (repeatable: each N
// fails the same allocation on every run), then those of every thread (the store's
// background threads, the collector, the writer, the painting workers: which one fails
// varies, but each must end as cleanly).
#include "vnUtils/tests/faults/AllocationFailure.h"
#include "Tilvex/Model/ModelTransaction.h"
#include "Tilvex/Model/TileGeometry.h"
#include "Tilvex/Model/TilePainting.h"
#include "Tilvex/Model/Tilvex.h"
#include "Tilvex/Model/TilvexStoreSettings.h"
#include "Tilvex/Tilvexgen/Entry.h"
#include "vnImage/Jpeg.h"
#include "vnImage/ResDIB.h"
#include "vnLss/LSS.h"
#include "vnLss/LssInterfaces.h"
#include "vnLss/tests/LssClientTestUtil.h"
#include "vnObject/CSpace.h"
#include "vnPersistStore/PSpace.h"
#include "vnPersistStore/PersistStore.h"
#include "vnPersistStore/PersistStoreTxn.h"
#include "vnPersistStore/SpaceOperations.h"
#include "vnPersistStore/ThreadPSpaceGuard.h"
#include "vnUtils/Trace.h"
#include "vnUtils/Memory.h"
#include <gtest/gtest.h>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

// Ends the process when a run makes no progress for this long: only a hang takes it.
constexpr int kHangSeconds = 180;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Runs take about ten times as long under a sanitizer: about every tenth allocation is
// failed.
constexpr int32_t kRunsDivisor = 10;
#else
constexpr int32_t kRunsDivisor = 1;
#endif

// VORN_FAULT_HANG_SECONDS=S: a shorter wait, to look at one hang.
int HangSeconds()
{
    const char* s = std::getenv("VORN_FAULT_HANG_SECONDS");
    return s ? std::atoi(s) : kHangSeconds;
}

// The watchdog of the whole program: each run reports its start; a run that has not
// ended kHangSeconds later is a hang.
class RunWatchdog {
public:
    RunWatchdog()
    {
        m_thread = std::thread([this] {
            NotCounted quiet;
            std::unique_lock<std::mutex> l(m_lock);
            for (;;) {
                const uint64_t seen = m_runs;
                if (m_changed.wait_for(l, std::chrono::seconds(HangSeconds()), [&] { return m_done || m_runs != seen; })) {
                    if (m_done) return;
                    continue;
                }
                std::fprintf(stderr, "\nWATCHDOG: %s hung with allocation %lld failing\n", m_what.c_str(),
                             static_cast<long long>(m_n));
                std::fflush(stderr);
                std::_Exit(3);
            }
        });
    }
    ~RunWatchdog()
    {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_done = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    void Starting(const std::string& what, int64_t n)
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_what = what;
        m_n = n;
        ++m_runs;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    uint64_t m_runs = 0;
    bool m_done = false;
    std::string m_what;
    int64_t m_n = 0;
    std::thread m_thread;
};

RunWatchdog& Watchdog()
{
    static RunWatchdog w;
    return w;
}

// Runs f on a thread of its own and waits for it: a lock that the failed run left
// held by this thread makes it wait (and the watchdog ends the hang).
void OnAnotherThread(const std::function<void()>& f)
{
    std::thread t(f);
    t.join();
}

std::string Str(const xstring& s) { return std::string(s.data(), size_t(s.size())); }

struct SweepFigures {
    int64_t counted = 0; // allocations the run without failure made in the scope
    int32_t runs = 0;    // runs that met their failure
    int32_t completed = 0; // of them, runs that still completed
};

// One scenario: prepare (not counted) makes its starting state; run does the work and
// returns whether it completed (an exception must not leave it: it catches, cleans up
// and returns false); check (not counted, on another thread) looks at what it left,
// knowing whether it completed.
struct Scenario {
    std::string name;
    std::function<void()> prepare;
    std::function<bool()> run;
    std::function<void(bool completed)> check;
};

// As the burst: memory stays short from the failing allocation on, on every thread, until
// the run (its failure path, its close, its report) has returned.
constexpr int32_t kStaysShort = 0;

// With burst > 1 the failing allocation is followed by burst - 1 more failing ones:
// then a failure path that allocates (a report, an undo, a destructor that traces)
// meets a failure of its own while the first one is passing. With kStaysShort every
// allocation from the failing one on fails, as under a real limit.
SweepFigures Sweep(const Scenario& s, FaultScope scope, int32_t maxRuns, int32_t burst = 1)
{
    const std::string scopeName = std::string(scope == FaultScope::ThisThread ? "its own thread" : "all threads") +
                                  (burst > 1 ? ", " + std::to_string(burst) + " failing in a row" : "") +
                                  (burst == kStaysShort ? ", memory staying short" : "");
    SweepFigures fig;
    const auto started = std::chrono::steady_clock::now();
    // A first run makes what a process makes once (registrations, thread state), so
    // that the runs counted and failed all start alike.
    s.prepare();
    Watchdog().Starting(s.name + " (warming up)", 0);
    EXPECT_TRUE(s.run()) << s.name << ": fails without an allocation failing";
    OnAnotherThread([&] { s.check(true); });
    if (::testing::Test::HasFailure()) return fig;
    s.prepare();
    Watchdog().Starting(s.name + " (counting)", 0);
    ArmAllocationFailure(scope, 0);
    const bool completed = s.run();
    fig.counted = DisarmAllocationFailure();
    EXPECT_TRUE(completed) << s.name << ": fails without an allocation failing";
    OnAnotherThread([&] { s.check(completed); });
    if (::testing::Test::HasFailure()) return fig;
    const int64_t stride = std::max<int64_t>(1, fig.counted / std::max(1, maxRuns / kRunsDivisor));
    // VORN_FAULT_AT=N runs (and names) from allocation N on: to look at one failure.
    const char* at = std::getenv("VORN_FAULT_AT");
    for (int64_t n = at ? std::atoll(at) : 1;; n += stride) {
        if (at) std::fprintf(stderr, "%s: allocation %lld failing\n", s.name.c_str(), static_cast<long long>(n));
        s.prepare();
        Watchdog().Starting(s.name, n);
        if (burst == kStaysShort)
            ArmMemoryShortage(scope, n);
        else
            ArmAllocationFailure(scope, n, burst);
        bool done = false;
        try {
            done = s.run();
        } catch (...) {
            DisarmAllocationFailure();
            ADD_FAILURE() << s.name << ": an exception left the scenario's clean-up";
        }
        // The run and its failure path have ended: memory comes back for the checks.
        MemoryComesBack();
        DisarmAllocationFailure();
        const bool met = InjectedFailures() > 0;
        // A failure path leaves the thread's trace indentation as it found it (else
        // every later line of the program is indented).
        EXPECT_EQ(GetTraceIndent(), 0) << s.name << ": the trace indentation was left raised";
        SetTraceIndent(0);
        OnAnotherThread([&] { s.check(done); });
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << s.name << " (counted on " << scopeName << "): allocation " << n << " failing";
            return fig;
        }
        if (!met) break;
        ++fig.runs;
        if (done) ++fig.completed;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s, counted on %s: %lld allocations, %d runs met their failure (stride %lld), %d of them "
                "completed; %.1f s\n",
                s.name.c_str(), scopeName.c_str(), static_cast<long long>(fig.counted), fig.runs,
                static_cast<long long>(stride), fig.completed, seconds);
    std::fflush(stdout);
    return fig;
}

// ---------------------------------------------------------------------------------
// Store writes, a check point and a recovery

constexpr SeidHigh kHigh = 0x01010101u;
constexpr int32_t kBaseElements = 12;
constexpr int32_t kNewElements = 8;

Seid ElementSeid(int32_t i) { return Seid(kSeidCounterStart + uint32_t(i), kHigh); }
std::vector<uint8_t> ElementBytes(int32_t i) { return Pattern(size_t(200 + 90 * i), uint32_t(i + 7)); }

// The element versions that the run committed: i < g_committed is the new version.
int32_t g_committed = 0;

class LssScenario {
public:
    LssScenario()
    {
        // The starting store: elements committed and flushed, the bytes taken while the
        // store is open, so that opening them recovers.
        auto d = std::make_shared<SharedBytes>();
        ILogStructuredStore* lss = OpenSharedStore(d, Settings());
        EXPECT_EQ(lss->AllocateSeidHigh(), kHigh);
        for (int32_t i = 0; i < kBaseElements; ++i) WriteElement(lss, ElementSeid(i), ElementBytes(i), true);
        m_base = d->Copy();
        lss->Close();
    }

    Scenario Get()
    {
        return Scenario{"store writes, a check point and a recovery", [this] { Prepare(); }, [this] { return Run(); },
                        [this](bool completed) { Check(completed); }};
    }

private:
    static LssSettings Settings()
    {
        LssSettings s = SmallSettings(4096);
        s.m_numSegmentsPerCheckPoint = 4;
        return s;
    }

    void Prepare()
    {
        m_bytes = std::make_shared<SharedBytes>();
        m_bytes->m_bytes = m_base;
        g_committed = 0;
    }

    bool Run()
    {
        ILogStructuredStore* lss = nullptr;
        try {
            lss = OpenSharedStore(m_bytes, Settings());
            for (int32_t i = 0; i < kNewElements; ++i) {
                // Every other element's failure closes the transaction alone, with the
                // element left open, as the persistent store's writer does: that close
                // must still leave the segment writer's lock, or the store's close waits
                // for ever.
                WriteElement(lss, ElementSeid(i), ElementBytes(i + 100), true, i % 2 == 0);
                g_committed = i + 1;
                if (i == kNewElements / 2) static_cast<LSS*>(lss)->CheckPointWithNewId();
            }
            ILogStructuredStore* open = lss;
            lss = nullptr;
            open->Close();
            return true;
        } catch (...) {
            if (lss) lss->Close();
            return false;
        }
    }

    void Check(bool completed)
    {
        auto d = std::make_shared<SharedBytes>();
        d->m_bytes = m_bytes->Copy();
        ILogStructuredStore* lss = nullptr;
        try {
            lss = OpenSharedStore(d, Settings());
        } catch (const IException& e) {
            ADD_FAILURE() << "the store does not open again: " << Str(e.Describe());
            return;
        }
        if (completed) {
            EXPECT_EQ(g_committed, kNewElements);
        }
        for (int32_t i = 0; i < kBaseElements; ++i) {
            std::vector<uint8_t> got;
            ASSERT_TRUE(ReadWhole(lss, ElementSeid(i), got)) << "element " << i << " lost";
            if (i < g_committed)
                EXPECT_EQ(got, ElementBytes(i + 100)) << "committed element " << i << " lost";
            else
                EXPECT_TRUE(got == ElementBytes(i) || (i == g_committed && got == ElementBytes(i + 100)))
                    << "element " << i << " damaged";
        }
        lss->Close();
    }

    std::vector<uint8_t> m_base;
    std::shared_ptr<SharedBytes> m_bytes;
};

// ---------------------------------------------------------------------------------
// Persistent write-back, deletion and a space close

xvector<uint8_t> TileBytes(int32_t seed)
{
    const std::vector<uint8_t> v = Pattern(size_t(300 + 40 * seed), uint32_t(seed));
    xvector<uint8_t> x;
    x.assign(v.data(), v.data() + v.size());
    return x;
}

std::vector<uint8_t> BytesOf(TilvexNode* node)
{
    if (!node || !node->HasImage()) return {};
    return std::vector<uint8_t>(node->m_jpeg.m_bytes.begin(), node->m_jpeg.m_bytes.end());
}

std::vector<uint8_t> AsVector(const xvector<uint8_t>& x) { return std::vector<uint8_t>(x.begin(), x.end()); }

bool g_writtenBack = false;

// A store in memory with small segments, so that a few objects fill several.
PersistStore* OpenSmallStore(const std::shared_ptr<SharedBytes>& d)
{
    PersistStoreSettings s = TilvexStoreSettings();
    s.lssSettings.m_segmentSize = 0x4000;
    s.lssSettings.m_numSegmentsPerCheckPoint = 4;
    bool created = false;
    ILogStructuredStore* lss = OpenLSSOnStorage(new SharedRAS(d), nullptr, &created, false, s.lssSettings);
    return OpenPersistStoreOnLss(lss, created, &s);
}

// Opens the store on d, does work and closes the store: true when all of it completed;
// on a failure the store is closed as it is.
bool WorkInSmallStore(const std::shared_ptr<SharedBytes>& d, const std::function<void(PersistStore*)>& work)
{
    PersistStore* store = nullptr;
    try {
        store = OpenSmallStore(d);
        work(store);
        PersistStore* open = store;
        store = nullptr;
        open->Close();
        return true;
    } catch (...) {
        if (store) store->CloseReporting(nullptr);
        return false;
    }
}

// The bytes of a small store whose space "P" has a pyramid of height h as make leaves it
// (called inside a transaction).
std::vector<uint8_t> StoreWithPyramid(int32_t h, const std::function<void(Tilvex*)>& make)
{
    auto d = std::make_shared<SharedBytes>();
    EXPECT_TRUE(WorkInSmallStore(d, [&](PersistStore* store) {
        ThreadPSpaceGuard space(OpenPSpace(store, "P", nullptr));
        Tilvex* t = Tilvex::FromPersistable(
            IPersistablePtr::FromAny(BootstrapPSpaceRoot(Tilvex::GetClassRecord(), "R")));
        {
            ModelTransaction txn;
            t->SetHeight(h);
            make(t);
        }
        space.Close();
    }));
    return d->Copy();
}

class SpaceScenario {
public:
    SpaceScenario()
    {
        RegisterBuilderModule();
        m_base = StoreWithPyramid(3, [](Tilvex* t) {
            TilvexNode* root = NewTilvexNode();
            t->SetRootNode(root);
            for (int32_t c = 0; c < 4; ++c) {
                TilvexNode* child = NewTilvexNode();
                xvector<uint8_t> b = TileBytes(c);
                child->TakeJpegBytes(b);
                root->SetChild(c % 2, c / 2, child);
            }
        });
    }

    Scenario Get()
    {
        return Scenario{"persistent write-back, deletion and a space close", [this] { Prepare(); },
                        [this] { return Run(); }, [this](bool completed) { Check(completed); }};
    }

private:
    void Prepare()
    {
        m_bytes = std::make_shared<SharedBytes>();
        m_bytes->m_bytes = m_base;
        g_writtenBack = false;
    }

    bool Run()
    {
        return WorkInSmallStore(m_bytes, [](PersistStore* store) {
            ThreadPSpaceGuard space(OpenPSpace(store, "P", nullptr));
            {
                ModelTransaction txn;
                Tilvex* t = Tilvex::FromPersistable(GetPSpaceRoot("R"));
                TilvexNode* root = t->GetRootNode();
                // A changed tile, a child taken away (deleted from the store once
                // collected) and a new grandchild.
                xvector<uint8_t> b = TileBytes(10);
                root->GetChild(0, 0)->TakeJpegBytes(b);
                root->SetChild(1, 0, nullptr);
                TilvexNode* grandchild = NewTilvexNode();
                xvector<uint8_t> g = TileBytes(11);
                grandchild->TakeJpegBytes(g);
                root->GetChild(0, 1)->SetChild(1, 1, grandchild);
            }
            store->WriteAllDirtyObjectsToLss(true);
            g_writtenBack = true;
            space.Close();
        });
    }

    void Check(bool completed)
    {
        auto d = std::make_shared<SharedBytes>();
        d->m_bytes = m_bytes->Copy();
        PersistStore* store = nullptr;
        try {
            store = OpenSmallStore(d);
        } catch (const IException& e) {
            ADD_FAILURE() << "the store does not open again: " << Str(e.Describe());
            return;
        }
        if (completed) {
            EXPECT_TRUE(g_writtenBack);
        }
        try {
            ThreadPSpaceGuard space(OpenPSpace(store, "P", nullptr));
            ModelTransaction txn;
            Tilvex* t = Tilvex::FromPersistable(GetPSpaceRoot("R"));
            ASSERT_NE(t, nullptr) << "root \"R\" lost";
            EXPECT_EQ(t->GetHeight(), 3);
            TilvexNode* root = t->GetRootNode();
            ASSERT_NE(root, nullptr) << "the root node lost";
            const std::vector<uint8_t> changed = BytesOf(root->GetChild(0, 0));
            TilvexNode* lower = root->GetChild(0, 1);
            ASSERT_NE(lower, nullptr);
            EXPECT_EQ(BytesOf(lower), AsVector(TileBytes(2)));
            EXPECT_EQ(BytesOf(root->GetChild(1, 1)), AsVector(TileBytes(3)));
            if (g_writtenBack) {
                EXPECT_EQ(changed, AsVector(TileBytes(10))) << "a written-back change lost";
                EXPECT_EQ(root->GetChild(1, 0), nullptr) << "a written-back removal lost";
                EXPECT_EQ(BytesOf(lower->GetChild(1, 1)), AsVector(TileBytes(11))) << "a written-back node lost";
            } else {
                EXPECT_TRUE(changed == AsVector(TileBytes(0)) || changed == AsVector(TileBytes(10)));
                if (TilvexNode* removed = root->GetChild(1, 0)) {
                    EXPECT_EQ(BytesOf(removed), AsVector(TileBytes(1)));
                }
            }
        } catch (const IException& e) {
            ADD_FAILURE() << "the space does not read back: " << Str(e.Describe());
        }
        store->Close();
    }

    std::vector<uint8_t> m_base;
    std::shared_ptr<SharedBytes> m_bytes;
};

// ---------------------------------------------------------------------------------
// A photo painted over a stored one

// A w x h bitmap with a pattern.
ResDIB PatternBitmap(int32_t w, int32_t h, int32_t seed)
{
    ResDIB dib;
    dib.Create(24, w, h);
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* row = dib.GetImageRow(y);
        for (int32_t k = 0; k < 3 * w; ++k) row[k] = uint8_t(k * 5 + y * 3 + seed * 70 + (k / 33) % 2 * 90);
    }
    return dib;
}

// A tree as its nodes' paths ("" the root, then a child index per level), each with its
// content: "I" and the bytes for an image that the test reads as stored, "D" and the
// pixels for a bottom tile read as painting sees it (its decoded tile, else its bytes
// decoded), "-" for none.
using TreeContent = std::map<std::string, std::string>;

void ReadTree(TilvexNode* node, const std::string& path, int32_t level, bool pixels, TreeContent& out)
{
    std::string& c = out[path];
    if (pixels && level == 0) {
        ResDIB decoded;
        const ResDIB* dib = &node->m_dib;
        if (dib->IsEmpty() && node->DecodeJpegTile(decoded)) dib = &decoded;
        if (!dib->IsEmpty())
            c = "D" + std::string(reinterpret_cast<const char*>(dib->GetPixels()),
                                  size_t(dib->GetStride()) * size_t(dib->GetHeight()));
        else
            c = "-";
    } else {
        const std::vector<uint8_t> b = BytesOf(node);
        c = node->HasImage() ? "I" + std::string(b.begin(), b.end()) : "-";
    }
    if (level == 0) return;
    for (int32_t i = 0; i < 4; ++i)
        if (TilvexNode* child = node->GetChild(i % 2, i / 2))
            ReadTree(child, path + char('0' + i), level - 1, pixels, out);
}

// Which paths differ between two trees (up to a few).
std::string Differences(const TreeContent& got, const TreeContent& want)
{
    std::string d;
    int32_t n = 0;
    for (const auto& [path, c] : want) {
        auto it = got.find(path);
        if (it == got.end()) d += " node \"" + path + "\" missing;";
        else if (it->second != c) d += " node \"" + path + "\" differs;";
        else continue;
        if (++n == 4) return d;
    }
    for (const auto& [path, c] : got)
        if (!want.count(path)) {
            d += " node \"" + path + "\" is new;";
            if (++n == 4) return d;
        }
    return d;
}

// Tells nothing but keeps the painted tiles, as the builder does: decoded and unencoded.
class KeepPaintedTiles final : public ITilePaintSink {
public:
    KeepPaintedTiles() { m_painted.reserve(64); }
    void OnTilePainted(TilvexNode* node, int32_t, int32_t) override { m_painted.push_back(node); }
    std::vector<TilvexNode*> m_painted;
};

enum class PaintOutcome { NotReached, Failed, Painted };
PaintOutcome g_paint[2];
std::string g_afterFailedPaint; // what a failed paint changed in memory

// A pyramid of 1024 pixels (three levels) with photo A painted and stored. Photo B is
// painted over it, partly over A's tiles, partly where no node is yet; then photo C,
// where B made new nodes; each inside a transaction of its own and with its tiles kept
// decoded by a sink, as the builder paints; a failed paint is passed over as the
// builder passes a photo over. Then the painted tiles are encoded and written. A paint
// that fails must leave nothing of its photo: in memory every tile's pixels and the tree
// as they were, in the store every tile as a build without the photo leaves it.
class PaintScenario {
public:
    static constexpr int32_t kHeight = 3;

    PaintScenario()
    {
        RegisterBuilderModule();
        m_base = StoreWithPyramid(kHeight, [](Tilvex* t) {
            t->SetImage(PatternBitmap(600, 300, 1), Rect2i(0, 0, 1024, 1024), Rect2i(0, 0, 600, 300));
        });
        // What the builds with and without B and C leave.
        for (int32_t k = 0; k < 4; ++k) {
            Prepare();
            EXPECT_TRUE(Paint(k & 1, k & 2));
            m_stored[k] = StoredTree(m_bytes, false);
        }
    }

    Scenario Get()
    {
        return Scenario{"photos painted over a stored one", [this] { Prepare(); },
                        [this] { return Paint(true, true); }, [this](bool completed) { Check(completed); }};
    }

private:
    static TreeContent StoredTree(const std::shared_ptr<SharedBytes>& bytes, bool pixels)
    {
        auto d = std::make_shared<SharedBytes>();
        d->m_bytes = bytes->Copy();
        TreeContent tree;
        PersistStore* store = OpenSmallStore(d);
        {
            ThreadPSpaceGuard space(OpenPSpace(store, "P", nullptr));
            ModelTransaction txn;
            Tilvex* t = Tilvex::FromPersistable(GetPSpaceRoot("R"));
            if (t && t->GetRootNode()) ReadTree(t->GetRootNode(), "", kHeight - 1, pixels, tree);
        }
        store->Close();
        return tree;
    }

    void Prepare()
    {
        m_bytes = std::make_shared<SharedBytes>();
        m_bytes->m_bytes = m_base;
        g_paint[0] = g_paint[1] = PaintOutcome::NotReached;
        g_afterFailedPaint.clear();
    }

    // Paints photo i (0: B, 1: C) into root as the builder does, keeping the painted
    // tiles on painted; a failure is passed over.
    static void PaintPhoto(int32_t i, TilvexNode* root, std::vector<TilvexNode*>& painted)
    {
        static const Rect2i kPlace[2] = {Rect2i(400, 200, 900, 700), Rect2i(880, 820, 1000, 1000)};
        const Rect2i& p = kPlace[i];
        const ResDIB photo = PatternBitmap(p.x2 - p.x1, p.y2 - p.y1, 2 + i);
        ModelTransaction txn;
        KeepPaintedTiles sink;
        TreeContent before;
        {
            NotCounted quiet;
            ReadTree(root, "", kHeight - 1, true, before);
        }
        try {
            root->SetImage(photo, Rect2i(-p.x1, -p.y1, 1024 - p.x1, 1024 - p.y1),
                           Rect2i(0, 0, p.x2 - p.x1, p.y2 - p.y1), &sink);
        } catch (...) {
            g_paint[i] = PaintOutcome::Failed;
            NotCounted quiet;
            TreeContent now;
            ReadTree(root, "", kHeight - 1, true, now);
            g_afterFailedPaint += Differences(now, before);
            return;
        }
        g_paint[i] = PaintOutcome::Painted;
        painted.insert(painted.end(), sink.m_painted.begin(), sink.m_painted.end());
    }

    bool Paint(bool b, bool c)
    {
        return WorkInSmallStore(m_bytes, [&](PersistStore* store) {
            ThreadPSpaceGuard space(OpenPSpace(store, "P", nullptr));
            TilvexNode* root;
            {
                ModelTransaction txn;
                root = Tilvex::FromPersistable(GetPSpaceRoot("R"))->GetRootNode();
            }
            std::vector<TilvexNode*> painted;
            painted.reserve(64);
            if (b) PaintPhoto(0, root, painted);
            if (c) PaintPhoto(1, root, painted);
            {
                ModelTransaction txn;
                for (TilvexNode* node : painted) {
                    if (node->m_dib.IsEmpty()) continue; // painted by both, encoded already
                    JpegImage jpeg;
                    EncodeJpegImage(node->m_dib, jpeg);
                    node->TakeJpegBytes(jpeg.m_bytes);
                }
            }
            // Closed here, where its failure is thrown (the guard's end does not throw).
            space.Close();
        });
    }

    void Check(bool completed)
    {
        EXPECT_EQ(g_afterFailedPaint, "") << "a failed paint left in memory:" << g_afterFailedPaint;
        TreeContent stored;
        try {
            stored = StoredTree(m_bytes, false);
        } catch (const IException& e) {
            ADD_FAILURE() << "the store does not read back: " << Str(e.Describe());
            return;
        }
        const bool b = g_paint[0] == PaintOutcome::Painted, c = g_paint[1] == PaintOutcome::Painted;
        const TreeContent& want = m_stored[(b ? 1 : 0) + (c ? 2 : 0)];
        if (completed || (!b && !c)) {
            EXPECT_EQ(Differences(stored, want), "") << "B " << (b ? "painted" : "passed over") << ", C "
                                                     << (c ? "painted" : "passed over");
        } else {
            // Painted, then encoding or writing failed: each tile as it was, as painted,
            // or (a new one) not yet encoded.
            for (const auto& [path, content] : stored) {
                auto a = m_stored[0].find(path);
                EXPECT_TRUE(a != m_stored[0].end() ? a->second == content || want.at(path) == content
                                                   : content == "-" || want.at(path) == content)
                    << "node \"" << path << "\" is neither";
            }
        }
    }

    std::vector<uint8_t> m_base;
    TreeContent m_stored[4]; // by photos painted: 1 for B, 2 for C
    std::shared_ptr<SharedBytes> m_bytes;
};

// ---------------------------------------------------------------------------------
// A small build

void WriteBytes(const std::string& path, const void* data, size_t n)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char*>(data), std::streamsize(n));
    EXPECT_TRUE(f.good()) << path;
}

// A w x h colour photo with a pattern, JPEG-encoded.
std::vector<uint8_t> PhotoBytes(int32_t w, int32_t h, int32_t seed)
{
    const ResDIB dib = PatternBitmap(w, h, seed);
    JpegImage jpeg;
    EncodeJpegImage(dib, jpeg);
    return std::vector<uint8_t>(jpeg.m_bytes.begin(), jpeg.m_bytes.end());
}

std::string ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

int g_status = 0;

class BuildScenario {
public:
    BuildScenario()
    {
        fs::create_directories(m_pics);
        fs::create_directories(m_dir.Path() / "bin");
        // p2 lies over a tile that p1 paints and a tile of its own.
        const int32_t sizes[][2] = {{300, 200}, {180, 260}, {300, 90}};
        fs::create_directories(m_dir.Path() / "without/pics");
        fs::create_directories(m_dir.Path() / "without/bin");
        for (int32_t i = 0; i < 3; ++i) {
            const std::vector<uint8_t> b = PhotoBytes(sizes[i][0], sizes[i][1], i);
            WriteBytes(m_pics + "/p" + std::to_string(i) + ".jpg", b.data(), b.size());
            if (i < 2) WriteBytes(m_dir.File(("without/pics/p" + std::to_string(i) + ".jpg").c_str()), b.data(), b.size());
        }
        EXPECT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
        // The tiles of the build, and of one without p2, the last photo of the layout
        // (the others keep their places and the pyramid its depth without it).
        m_all = BuiltTiles(m_program, m_pics, m_store);
        m_withoutP2 = BuiltTiles(m_dir.File("without/bin/Tilvexgen"), m_dir.File("without/pics"),
                                 m_dir.File("without/bin/pics.tvx"));
    }

    Scenario Get()
    {
        return Scenario{"a small build", [this] { Prepare(); }, [this] { return Run(); },
                        [this](bool completed) { Check(completed); }};
    }

private:
    // The tiles of a store built from pics by a program at program (the store at store).
    static TreeContent BuiltTiles(const std::string& program, const std::string& pics, const std::string& store)
    {
        const char* argv[] = {program.c_str(), pics.c_str(), nullptr};
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(TilvexgenMain(2, argv), 0);
        ::testing::internal::GetCapturedStdout();
        return StoredTiles(store);
    }

    static TreeContent StoredTiles(const std::string& path)
    {
        TreeContent tiles;
        PersistStoreSettings settings;
        PersistStore* store = OpenPersistStore(path.c_str(), OM_OPEN_EXISTING, &settings);
        {
            ThreadPSpaceGuard space(OpenPSpace(store, "P", nullptr));
            ModelTransaction txn;
            Tilvex* t = Tilvex::FromPersistable(GetPSpaceRoot("R"));
            if (t && t->GetRootNode()) ReadTree(t->GetRootNode(), "", t->GetHeight() - 1, false, tiles);
        }
        store->Close();
        return tiles;
    }

    void Prepare()
    {
        WriteBytes(m_store, m_previous.data(), m_previous.size());
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
    }

    bool Run()
    {
        const char* argv[] = {m_program.c_str(), m_pics.c_str(), nullptr};
        g_status = TilvexgenMain(2, argv);
        return g_status == 0;
    }

    void Check(bool completed)
    {
        std::fflush(stdout);
        std::fflush(stderr);
        // What goes to standard error is said where no trace could be made.
        const std::string stdoutText = ::testing::internal::GetCapturedStdout();
        const std::string out = stdoutText + ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(g_status == 0 || g_status == 1) << "status " << g_status << "\n" << out;
        // A photo passed over for memory says so, and what failed.
        for (size_t at = out.find(" cannot be "); at != std::string::npos; at = out.find(" cannot be ", at + 1)) {
            const std::string line = out.substr(at, out.find('\n', at) - at);
            EXPECT_TRUE(std::regex_match(line, std::regex(" cannot be (read|decoded|painted) : out of memory")))
                << line << "\n" << out;
        }
        EXPECT_FALSE(fs::exists(m_store + ".part")) << "the partial file is left\n" << out;
        if (!completed) {
            EXPECT_EQ(ReadAll(m_store), m_previous) << "the previous store was not kept\n" << out;
            const std::string lines = "\n" + out;
            const size_t at = lines.find("\nError : ");
            EXPECT_NE(at, std::string::npos) << "a failed build says nothing\n" << out;
            // Memory is all that failed, and the message says so.
            const std::string line = at == std::string::npos ? "" : lines.substr(at, lines.find('\n', at + 1) - at);
            EXPECT_TRUE(line.find("out of memory") != std::string::npos ||
                        line.find("Cannot allocate memory") != std::string::npos)
                << "the failure is not named as memory's\n" << out;
            return;
        }
        // Every photo was laid out: one whose file could not be opened or header read
        // for want of memory fails the build rather than leave the montage.
        EXPECT_EQ(out.find("Error reading header"), std::string::npos) << out;
        EXPECT_EQ(out.find("Can't open"), std::string::npos) << out;
        // A photo the build passed over is named; nothing else fails on the way. (With
        // the C library's allocations failed too, a photo whose file could not be read
        // for want of memory is reported as an error and passed over: that report says
        // "Cannot allocate memory".)
        for (size_t at = ("\n" + stdoutText).find("\nError : "); at != std::string::npos;
             at = ("\n" + stdoutText).find("\nError : ", at + 1)) {
            const std::string line = stdoutText.substr(at, stdoutText.find('\n', at) - at);
            EXPECT_NE(line.find("Cannot allocate memory"), std::string::npos) << out;
        }
        PersistStoreSettings settings;
        try {
            PersistStore* store = OpenPersistStore(m_store.c_str(), OM_OPEN_EXISTING, &settings);
            {
                ThreadPSpaceGuard space(OpenPSpace(store, "P", nullptr));
                ModelTransaction txn;
                Tilvex* t = Tilvex::FromPersistable(GetPSpaceRoot("R"));
                ASSERT_NE(t, nullptr) << "root \"R\" lost\n" << out;
                EXPECT_EQ(t->GetHeight(), 2) << out;
                EXPECT_NE(t->GetRootNode(), nullptr) << "the pyramid lost\n" << out;
            }
            store->Close();
            // Every tile as a build without failures makes it; a photo passed over
            // leaves nothing of itself: p2's build is one without it.
            const bool passedOver = out.find(" cannot be ") != std::string::npos;
            const bool onlyP2 = out.find("p2.jpg cannot be ") != std::string::npos &&
                                out.find(" cannot be ") == out.rfind(" cannot be ");
            if (!passedOver || onlyP2)
                EXPECT_EQ(Differences(StoredTiles(m_store), onlyP2 ? m_withoutP2 : m_all), "")
                    << (onlyP2 ? "p2 passed over" : "no photo passed over") << "\n" << out;
        } catch (const IException& e) {
            ADD_FAILURE() << "the built store does not open: " << Str(e.Describe()) << "\n" << out;
        }
    }

    TempDir m_dir;
    std::string m_pics = m_dir.File("pics");
    std::string m_program = m_dir.File("bin/Tilvexgen");
    std::string m_store = m_dir.File("bin/pics.tvx");
    std::string m_previous = "the previous store";
    TreeContent m_all, m_withoutP2;
};

// ---------------------------------------------------------------------------------

// The injection itself: once memory is short, every allocator fails on every thread (the
// C library's own too, where it is interposed), until memory comes back; a thread that
// is not counted goes on. (Nothing is checked while memory is short: a failed check
// allocates its report.)
TEST(AllocationFailure, MemoryStaysShortForEveryAllocatorAndThread)
{
    bool shortBefore = true, newFailed = false, memAllocFailed = false, otherThreadFailed = false,
         notCountedSucceeded = false, mallocFailed = false, callocFailed = false, reallocFailed = false,
         posixMemalignFailed = false, alignedAllocFailed = false, libraryFailed = false, shortWhile = false;
    void* first = std::malloc(8);
    ArmMemoryShortage(FaultScope::ThisThread, 2);
    int* one = new int(0); // the first allocation counted still succeeds
    shortBefore = MemoryIsShort();
    try {
        (void)new int(1);
    } catch (const std::bad_alloc&) {
        newFailed = true;
    }
    shortWhile = MemoryIsShort();
    memAllocFailed = MemAlloc(16) == nullptr;
    {
        NotCounted quiet; // the thread is made with the test's own memory
        std::thread other([&] {
            try {
                std::string s(100, 'x');
            } catch (const std::bad_alloc&) {
                otherThreadFailed = true;
            }
            NotCounted alsoQuiet;
            std::string t(100, 'y');
            notCountedSucceeded = t.size() == 100;
        });
        other.join();
    }
    if (MallocInterposed()) {
        void* aligned = nullptr;
        mallocFailed = std::malloc(8) == nullptr;
        callocFailed = std::calloc(2, 8) == nullptr;
        reallocFailed = std::realloc(first, 4096) == nullptr;
        posixMemalignFailed = ::posix_memalign(&aligned, 64, 64) == ENOMEM;
        alignedAllocFailed = std::aligned_alloc(64, 64) == nullptr;
        // The C library's own allocations: a stream cannot be made.
        libraryFailed = std::fopen("/dev/null", "r") == nullptr;
    }
    MemoryComesBack();
    EXPECT_FALSE(MemoryIsShort());
    void* back = std::malloc(8);
    EXPECT_NE(back, nullptr);
    EXPECT_GE(InjectedFailures(), 3);
    EXPECT_EQ(DisarmAllocationFailure(), 2); // counted up to the one that ran short
    EXPECT_NE(first, nullptr);
    EXPECT_FALSE(shortBefore);
    EXPECT_TRUE(newFailed);
    EXPECT_TRUE(shortWhile);
    EXPECT_TRUE(memAllocFailed);
    EXPECT_TRUE(otherThreadFailed);
    EXPECT_TRUE(notCountedSucceeded);
    if (MallocInterposed()) {
        EXPECT_TRUE(mallocFailed);
        EXPECT_TRUE(callocFailed);
        EXPECT_TRUE(reallocFailed);
        EXPECT_TRUE(posixMemalignFailed);
        EXPECT_TRUE(alignedAllocFailed);
        EXPECT_TRUE(libraryFailed);
    }
    std::free(back);
    std::free(first);
    delete one;
}

TEST(AllocationFailure, StoreWritesCheckPointAndRecovery)
{
    Watchdog();
    LssScenario s;
    Sweep(s.Get(), FaultScope::ThisThread, 400);
    Sweep(s.Get(), FaultScope::ThisThread, 400, 16);
    // Counted on all threads, the check-pointer's failures meet transactions flushed
    // after its restamp: they must see them rather than report lost units as durable.
    Sweep(s.Get(), FaultScope::AllThreads, 300);
    Sweep(s.Get(), FaultScope::AllThreads, 300, kStaysShort);
}

TEST(AllocationFailure, PersistentWriteBackDeletionAndSpaceClose)
{
    Watchdog();
    SpaceScenario s;
    Sweep(s.Get(), FaultScope::ThisThread, 400);
    Sweep(s.Get(), FaultScope::ThisThread, 400, 16);
    Sweep(s.Get(), FaultScope::AllThreads, 200);
    Sweep(s.Get(), FaultScope::AllThreads, 200, kStaysShort);
}

TEST(AllocationFailure, PhotoPaintedOverAStoredOne)
{
    Watchdog();
    PaintScenario s;
    Sweep(s.Get(), FaultScope::ThisThread, 200);
    Sweep(s.Get(), FaultScope::ThisThread, 100, 16);
    Sweep(s.Get(), FaultScope::ThisThread, 100, kStaysShort);
}

TEST(AllocationFailure, SmallBuild)
{
    Watchdog();
    BuildScenario s;
    // A build run writes and syncs files: fewer runs, spread over all its allocations.
    Sweep(s.Get(), FaultScope::ThisThread, 120);
    Sweep(s.Get(), FaultScope::ThisThread, 80, 16);
    Sweep(s.Get(), FaultScope::AllThreads, 200);
    Sweep(s.Get(), FaultScope::AllThreads, 120, kStaysShort);
}

} // namespace
} // namespace vorn::test

// Blocks lost on the way out of a failure are not what this test looks for (it looks
// for aborts, hangs, held locks and lost commits), and some remain: segments and their
// buffers of a store whose open or close failed, the pending tiles of a failed build.
// (The program's own module: every block it allocates; the sanitizer's options may
// turn leak checking on, so it is suppressed rather than switched off.)
extern "C" const char* __lsan_default_suppressions() { return "leak:AllocationFailureTest\n"; }
