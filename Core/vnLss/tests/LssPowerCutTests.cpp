// Power cuts as they happen: until a sync returns, the disk may keep any of the writes
// issued since the last one, in any order, and part of a write in whole sectors.
// Workloads of transactions through the store's interface (flushed and not, elements
// of 1 byte to 70 KB, rewrites and deletes, 32 KiB segments with a check point every 4
// to 6 of them, the cleaner) are recorded, and every image a cut may leave
// (ForEachPowerCutImage) must open holding every transaction whose flushed close had
// returned, exactly as written, and reopen. So must the images of a cut during the
// recovery of such an image and the session after it (a second cut). And damage to a
// unit of the log that a returned sync covered, with two flushed transactions behind
// it, must be refused with the file left as it was, or be opened whole. The store's
// threads make the order of the writes vary from run to run; the checks hold for any
// order recorded.
#include "CleanerTestUtil.h"
#include "CrashRAS.h"
#include "LssStoreTestUtil.h"
#include "vnLss/LogLayout.h"
#include "vnLss/LssLayout.h"
#include "vnLss/RootBlockLayout.h"
#include <gtest/gtest.h>
#include <array>
#include <cctype>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

using namespace vorn;
using namespace vorn::test;

namespace {

constexpr int32_t kSeg = 32768;
constexpr int kNumElems = 24;
constexpr int kNumTxns = 100;
constexpr uint32_t kMaxElement = 70000;
constexpr SeidHigh kSpace = 0x06060606u;
Seid SeidOf(int i) { return Seid(0x01010101u + uint32_t(i), kSpace); }
const Seid kProbe = SeidOf(kNumElems);
const std::vector<uint8_t> kProbeBytes = Pattern(900, 77);

std::string Text(const IException& e)
{
    const xstring m = e.Describe();
    return std::string(m.data(), m.size());
}

struct Version {
    int txn = -1; // -1: absent
    uint32_t size = 0;
    friend bool operator==(const Version&, const Version&) = default;
};
using State = std::array<Version, kNumElems>;

// A recorded workload and what it was told.
struct Workload {
    std::vector<State> states{State{}}; // states[n]: after the first n transactions
    std::vector<size_t> durableAt;      // per transaction: ops recorded once its flushed Close returned
    std::vector<size_t> openedAt;       // per transaction: ops recorded before it was opened
    std::map<std::pair<int, int>, std::vector<uint8_t>> contents; // (element, transaction): the bytes written
    std::vector<CrashOp> ops;
    LssSettings settings;

    // How many transactions a cut after the first cut operations must keep.
    size_t Acked(size_t cut) const
    {
        size_t n = 0;
        for (size_t t = 0; t < durableAt.size(); ++t)
            if (durableAt[t] <= cut) n = t + 1;
        return n;
    }
};

uint32_t ElementSize(std::mt19937& rng)
{
    // Spread evenly over the orders of magnitude from 1 byte to kMaxElement.
    const double u = double(rng()) / 4294967296.0;
    return std::max<uint32_t>(1, uint32_t(std::exp(u * std::log(double(kMaxElement)))));
}

// The cleaner's work on the first two of its candidates that still hold live packets.
void CleanSome(LSS* lss)
{
    SegmentWriter& w = lss->GetSegmentWriter();
    w.Lock(false);
    const std::deque<int32_t>& candidates = lss->GetCleaner().GetCandidates();
    std::vector<int32_t> chosen;
    for (const int32_t s : candidates)
        if (chosen.size() < 2 && lss->GetSUT().GetUtilisation(s) > 0) chosen.push_back(s);
    for (const int32_t s : chosen) lss->GetCleaner().CleanSegment(s);
    w.Unlock();
}

Workload Record(uint32_t seed)
{
    Workload w;
    std::mt19937 rng(seed);
    w.settings = SmallSettings(kSeg); // the lazy flusher stays quiet: the workload flushes itself
    w.settings.m_numSegmentsPerCheckPoint = 4 + int32_t(rng() % 3);
    auto log = std::make_shared<CrashLog>();
    bool created = false;
    LSS* lss = LSS::OpenOnStorage(new CrashRAS(log), nullptr, &created, false, w.settings);
    for (int t = 1; t <= kNumTxns; ++t) {
        State next = w.states.back();
        w.openedAt.push_back(log->NumOps());
        ILssTransaction* txn = lss->OpenTransaction();
        std::set<int> touched;
        const int changes = 1 + int(rng() % 3);
        for (int c = 0; c < changes; ++c) {
            const int e = int(rng() % kNumElems);
            if (!touched.insert(e).second) continue;
            const Seid id = SeidOf(e);
            if (next[e].txn >= 0 && rng() % 4 == 0) {
                EXPECT_TRUE(txn->DeleteSerialElement(id.m_low, id.m_high));
                next[e] = Version{};
                continue;
            }
            const uint32_t size = ElementSize(rng);
            const std::vector<uint8_t>& b = w.contents[{e, t}] = Pattern(size, uint32_t(t) * 131u + uint32_t(e));
            ICloseableOutputStream* out = txn->WriteSerialElement(id.m_low, id.m_high);
            out->WriteStream(b.data(), ssize_t(b.size()));
            out->Close();
            next[e] = Version{t, size};
        }
        const bool flush = rng() % 5 == 0;
        if (flush) txn->FlushWhenClose();
        txn->Close();
        w.states.push_back(next);
        w.durableAt.push_back(flush ? log->NumOps() : SIZE_MAX);
        // What the lazy flusher does: the head of the log reaches the file, unsynced.
        if (rng() % 3 == 0) lss->Flush();
        if (rng() % 8 == 0) CleanSome(lss);
    }
    lss->Close();
    std::lock_guard<std::mutex> l(log->m_lock);
    w.ops = log->m_ops;
    return w;
}

// Reads every element and finds the state from the transactions at least (and, with
// exact, only that one) that the store holds; returns "" or what is wrong.
std::string FindState(LSS* lss, const Workload& w, size_t atLeast, bool exact, size_t& state)
{
    std::array<int, kNumElems> got{};
    for (int e = 0; e < kNumElems; ++e) {
        std::vector<uint8_t> b;
        try {
            if (!ReadWhole(lss, SeidOf(e), b)) {
                got[e] = -1;
                continue;
            }
        } catch (const IException& x) {
            return "element " + std::to_string(e) + " unreadable: " + Text(x);
        }
        got[e] = -2;
        for (auto it = w.contents.lower_bound({e, 0}); it != w.contents.end() && it->first.first == e; ++it)
            if (it->second == b) got[e] = it->first.second;
        if (got[e] == -2) return "element " + std::to_string(e) + " holds no version ever written";
    }
    const auto matches = [&](size_t n) {
        for (int e = 0; e < kNumElems; ++e)
            if (w.states[n][e].txn != got[e]) return false;
        return true;
    };
    if (exact) {
        if (matches(atLeast)) {
            state = atLeast;
            return "";
        }
    } else {
        for (size_t n = w.states.size(); n-- > atLeast;) {
            if (matches(n)) {
                state = n;
                return "";
            }
        }
    }
    for (size_t n = 0; n < w.states.size(); ++n)
        if (matches(n))
            return "holds the state after " + std::to_string(n) + " transactions, " + (exact ? "not " : "not from ") +
                   std::to_string(atLeast);
    return "holds no state of the workload (from " + std::to_string(atLeast) + " transactions)";
}

std::string ProbeTrouble(LSS* lss, bool mustBe)
{
    std::vector<uint8_t> b;
    try {
        if (!ReadWhole(lss, kProbe, b)) return mustBe ? "the write after recovery is lost" : "";
    } catch (const IException& x) {
        return "the write after recovery is unreadable: " + Text(x);
    }
    return b == kProbeBytes ? "" : "the write after recovery is damaged";
}

// The outcome of opening one image.
struct Opened {
    std::string trouble;  // "" when good
    bool refused = false; // the open threw (trouble has its message)
    size_t state = 0;     // the transactions it holds
    size_t probeAt = 0;   // ops of the session recorded once the write after recovery was acknowledged
    std::vector<CrashOp> session;
};

// Opens an image (recording what the open and the session after it write), finds the
// state, writes and flushes an element, closes, and opens the closed store again.
Opened OpenImage(const Workload& w, const std::vector<uint8_t>& bytes, size_t acked)
{
    Opened o;
    auto log = std::make_shared<CrashLog>();
    log->m_bytes = bytes;
    LSS* lss = nullptr;
    try {
        lss = LSS::OpenOnStorage(new CrashRAS(log), nullptr, nullptr, false, w.settings);
    } catch (const IException& x) {
        o.refused = true;
        o.trouble = "refused: " + Text(x);
        if (log->Copy() != bytes) o.trouble += " (and the file was changed)";
        return o;
    }
    o.trouble = FindState(lss, w, acked, false, o.state);
    if (o.trouble.empty()) {
        try {
            WriteElement(lss, kProbe, kProbeBytes, true);
            o.probeAt = log->NumOps();
        } catch (const IException& x) {
            o.trouble = "write after recovery failed: " + Text(x);
        }
    }
    std::exception_ptr failure;
    if (!lss->CloseReporting(&failure) && o.trouble.empty()) o.trouble = "close after recovery not clean";
    if (!o.trouble.empty()) return o;
    {
        std::lock_guard<std::mutex> l(log->m_lock);
        o.session = log->m_ops;
    }
    auto again = std::make_shared<SharedBytes>();
    again->m_bytes = log->Copy();
    try {
        lss = OpenShared(again, w.settings);
    } catch (const IException& x) {
        o.trouble = "reopen refused: " + Text(x);
        return o;
    }
    size_t s = 0;
    o.trouble = FindState(lss, w, o.state, true, s);
    if (o.trouble.empty()) o.trouble = ProbeTrouble(lss, true);
    if (!o.trouble.empty()) o.trouble = "reopen: " + o.trouble;
    lss->Close();
    return o;
}

// A cut in the recovery of an image or the session after it: the store opens with the
// state the recovery found, and with the element written after it once that was
// acknowledged.
std::string CheckSecondCut(const Workload& w, const std::vector<uint8_t>& bytes, const Opened& first, size_t cut)
{
    auto d = std::make_shared<SharedBytes>();
    d->m_bytes = bytes;
    LSS* lss = nullptr;
    try {
        lss = OpenShared(d, w.settings);
    } catch (const IException& x) {
        return "refused: " + Text(x);
    }
    size_t s = 0;
    std::string trouble = FindState(lss, w, first.state, true, s);
    if (trouble.empty()) trouble = ProbeTrouble(lss, first.probeAt <= cut);
    lss->Close();
    return trouble;
}

// Counts of images by kind and outcome, with the first few troubles of each kind.
struct Tally {
    struct Kind {
        size_t tried = 0, good = 0, refused = 0, wrong = 0;
        size_t goodRefusals = 0; // of the good ones, refused with the file unchanged where that is right
        std::map<std::string, size_t> messages; // refusals by their message's last line
        std::vector<std::string> examples, refusedExamples;
    };
    std::map<std::string, Kind> kinds;
    size_t sessions = 0; // recoveries cut again

    void Add(const std::string& kind, const std::string& trouble, bool refused, const std::string& where)
    {
        Kind& k = kinds[kind];
        ++k.tried;
        if (trouble.empty()) {
            ++k.good;
            k.goodRefusals += refused;
            return;
        }
        ++(refused ? k.refused : k.wrong);
        // Grouped by the message's last line, its numbers left out.
        const size_t nl = trouble.find_last_of('\n');
        std::string message = nl == std::string::npos ? trouble : "refused: ... " + trouble.substr(nl + 1), key;
        for (const char c : message)
            if (!std::isdigit(static_cast<unsigned char>(c))) key += c;
            else if (key.empty() || key.back() != '#') key += '#';
        ++k.messages[key];
        // A few of each outcome, those that open wrong first.
        std::vector<std::string>& examples = refused ? k.refusedExamples : k.examples;
        if (examples.size() < 3) examples.push_back(where + ": " + trouble.substr(0, 600));
    }
    void Merge(const Tally& other)
    {
        sessions += other.sessions;
        for (const auto& [name, o] : other.kinds) {
            Kind& k = kinds[name];
            k.tried += o.tried;
            k.good += o.good;
            k.refused += o.refused;
            k.wrong += o.wrong;
            k.goodRefusals += o.goodRefusals;
            for (const auto& [m, n] : o.messages) k.messages[m] += n;
            for (const std::string& e : o.examples)
                if (k.examples.size() < 3) k.examples.push_back(e);
            for (const std::string& e : o.refusedExamples)
                if (k.refusedExamples.size() < 3) k.refusedExamples.push_back(e);
        }
    }
    bool AllGood() const
    {
        for (const auto& [name, k] : kinds)
            if (k.good != k.tried) return false;
        return true;
    }
    std::string Report() const
    {
        std::string r;
        for (const auto& [name, k] : kinds) {
            r += "  " + name + ": " + std::to_string(k.tried) + " tried, " + std::to_string(k.good) + " good" +
                 (k.goodRefusals ? " (" + std::to_string(k.goodRefusals) + " of them refused unchanged)" : "") + ", " +
                 std::to_string(k.refused) + " refused, " + std::to_string(k.wrong) + " wrong\n";
            for (const auto& [m, n] : k.messages) r += "      " + std::to_string(n) + " x " + m + "\n";
            for (const auto* list : {&k.examples, &k.refusedExamples})
                for (const std::string& e : *list) r += "      e.g. " + e + "\n";
        }
        return r;
    }
};

// Whether the recording of an open cleared part of the log (wrote zeros there) before
// its first sync.
bool ClearsDroppedLog(const std::vector<CrashOp>& session)
{
    for (const CrashOp& op : session) {
        if (op.m_kind == CrashOp::kSyncStart) return false;
        if (op.m_kind == CrashOp::kWrite && op.m_offset >= uint64_t(kLssRootBlockSize) &&
            std::all_of(op.m_bytes.begin(), op.m_bytes.end(), [](uint8_t b) { return b == 0; }))
            return true;
    }
    return false;
}

bool IsDivisionWrite(const CrashOp& op)
{
    return op.m_kind == CrashOp::kWrite && op.m_bytes.size() == size_t(kDivisionSize) &&
           (op.m_offset == uint64_t(kDivisionAOffset) || op.m_offset == uint64_t(kDivisionBOffset));
}

// Damage to the log after the last check point, in a write that a returned sync
// covered, in the image a cut right after the acknowledgement of a flushed transaction
// leaves: a flipped bit in the crc of the unit the write begins with, and a zeroed
// sector in its middle. What the log can hold to prove such a unit durable is written
// after a sync returns and reaches the disk only with a later flush and sync: so two
// flushed transactions follow, the first opened after that sync returned, the second
// (at whose acknowledgement the cut falls) after the first was acknowledged.
void CheckDamage(const Workload& w, int seed, Tally& tally, size_t stride)
{
    const std::vector<size_t> durableFrom = DurableFrom(w.ops);
    std::vector<bool> used(w.ops.size(), false);
    std::vector<uint8_t> image;
    size_t at = 0, lastDivision = 0, count = 0, previous = SIZE_MAX;
    for (size_t t = 0; t < w.durableAt.size(); ++t) {
        const size_t cut = w.durableAt[t];
        if (cut == SIZE_MAX) continue;
        const size_t first = previous; // the flushed transaction before this one
        previous = t;
        if (first == SIZE_MAX) continue;
        for (; at < cut; ++at) {
            CrashLog::Apply(image, w.ops[at]);
            if (IsDivisionWrite(w.ops[at])) lastDivision = at;
        }
        for (size_t i = lastDivision + 1; i < cut; ++i) {
            const CrashOp& op = w.ops[i];
            if (used[i] || op.m_kind != CrashOp::kWrite || op.m_offset < uint64_t(kLssRootBlockSize) ||
                durableFrom[i] >= w.openedAt[first])
                continue;
            used[i] = true;
            const size_t sectors = op.m_bytes.size() / kLssSectorSize;
            for (int variant = 0; variant < 2; ++variant) {
                const size_t from = variant == 0 ? 1 : sectors / 2 * kLssSectorSize;
                const size_t length = variant == 0 ? 1 : kLssSectorSize;
                if ((variant == 1 && sectors < 3) || op.m_offset + from + length > image.size() ||
                    std::memcmp(&image[op.m_offset + from], &op.m_bytes[from], length) != 0)
                    continue; // written over since
                if (count++ % stride != 0) continue;
                std::vector<uint8_t> damaged = image;
                if (variant == 0) damaged[op.m_offset + from] ^= 0x10;
                else std::memset(&damaged[op.m_offset + from], 0, length);
                const Opened o = OpenImage(w, damaged, w.Acked(cut));
                const bool unchanged = o.refused && o.trouble.find("(and the file was changed)") == std::string::npos;
                tally.Add("damaged durable unit", unchanged ? "" : o.trouble, o.refused,
                          "workload " + std::to_string(seed) + ", " + (variant == 0 ? "crc bit" : "zeroed sector") +
                              " of op " + std::to_string(i) +
                              " (write of " + std::to_string(op.m_bytes.size()) + " bytes at " +
                              std::to_string(op.m_offset) + "), cut after " + std::to_string(cut) + " ops");
            }
        }
    }
}

} // namespace

TEST(LssPowerCut, EveryImageACutMayLeaveOpensWithWhatWasAcknowledged)
{
    // Under the sanitizers fewer of the images: every stride-th of each kind.
    const size_t stride = kUnderThreadSanitizer ? 10 : kUnderAddressSanitizer ? 4 : 1;
    const int workloads = kUnderThreadSanitizer ? 1 : 3;
    // A second cut in the recovery of every clearedEvery-th good image whose recovery
    // cleared a dropped log (of every tornStride-th torn image it may leave: the
    // clearing writes each unit on its own), and of every secondEvery-th other one.
    const size_t clearedEvery = 10, tornStride = 20, secondEvery = 60;
    // The workloads run side by side (opening a store mostly waits for its threads).
    std::vector<Tally> tallies(size_t(workloads), Tally{});
    const auto run = [&](int seed, Tally& tally) {
        const Workload w = Record(uint32_t(seed));
        EXPECT_GE(w.Acked(w.ops.size()), 10u);
        size_t cleared = 0, others = 0;
        ForEachPowerCutImage(w.ops, {}, stride, [&](const PowerCutImage& img) {
            const std::string where = "workload " + std::to_string(seed) + ", " + img.Describe(w.ops);
            const Opened o = OpenImage(w, *img.m_bytes, w.Acked(img.m_cut));
            tally.Add(CutKindName(img.m_kind), o.trouble, o.refused, where);
            if (!o.trouble.empty()) return;
            const bool clears = ClearsDroppedLog(o.session);
            if ((clears ? cleared++ % clearedEvery : others++ % secondEvery) != 0) {
                // Of the others that cleared, the cut that leaves everything the
                // recovery wrote before its first division: the older check point
                // still leads, and a later scan meets what the recovery appended.
                if (!clears || cleared % stride != 0) return;
                std::vector<uint8_t> before = *img.m_bytes;
                size_t n = 0;
                for (; n < o.session.size() && !IsDivisionWrite(o.session[n]); ++n) CrashLog::Apply(before, o.session[n]);
                const std::string t = CheckSecondCut(w, before, o, n);
                tally.Add("second cut", t, t.rfind("refused", 0) == 0,
                          where + "; then cut before the recovery's division, after " + std::to_string(n) + " ops");
                return;
            }
            ++tally.sessions;
            ForEachPowerCutImage(o.session, *img.m_bytes, stride, [&](const PowerCutImage& again) {
                const std::string t = CheckSecondCut(w, *again.m_bytes, o, again.m_cut);
                tally.Add("second cut", t, t.rfind("refused", 0) == 0, where + "; then " + again.Describe(o.session));
            }, clears ? tornStride : 1);
        });
        CheckDamage(w, seed, tally, stride);
    };
    std::vector<std::thread> threads;
    for (int seed = 1; seed <= workloads; ++seed) threads.emplace_back(run, seed, std::ref(tallies[size_t(seed - 1)]));
    for (std::thread& t : threads) t.join();
    Tally tally;
    for (const Tally& t : tallies) tally.Merge(t);
    std::string counts = tally.Report() + "  (second cuts in " + std::to_string(tally.sessions) + " recoveries)\n";
    std::printf("Power-cut images:\n%s", counts.c_str());
    EXPECT_TRUE(tally.AllGood()) << counts;
    for (const char* kind : {"prefix", "lost", "alone-kept", "torn-512", "torn-4096", "second cut", "damaged durable unit"})
        EXPECT_GT(tally.kinds[kind].tried, 0u) << kind;
}
