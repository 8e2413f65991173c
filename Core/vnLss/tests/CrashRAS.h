// A memory storage for crash tests: the shared in-memory storage of the store tests,
// with every Write (offset and bytes), SetSize and Sync (its start and its return)
// recorded in the order the storage saw it, so a test can rebuild the bytes a power cut
// after any operation would have left (optionally with the last write torn at a sector
// boundary), or, as a power cut really may, with any of the writes no returned sync
// covers lost or torn (ForEachPowerCutImage). Writes can be made to fail in a range of
// offsets.
#pragma once
#include "LssClientTestUtil.h"
#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <memory>
#include <vector>

namespace vorn::test {

struct CrashOp {
    // kSync: a sync returned; kSyncStart: one began (what was written before it is
    // durable once it returns).
    enum Kind { kWrite, kSetSize, kSync, kSyncStart } m_kind = kWrite;
    uint64_t m_offset = 0; // write offset, or the new size
    std::vector<uint8_t> m_bytes;
};

// The storage's bytes (as they are now) and its operations, under the bytes' lock.
struct CrashLog : SharedBytes {
    CrashLog() { m_setSizeGrows = true; } // like a file, SetSize may grow it
    std::vector<CrashOp> m_ops; // a sync's start and return carry the same number in m_offset
    uint64_t m_numSyncs = 0;
    uint64_t m_failBegin = 0, m_failEnd = 0; // writes touching [begin, end) fail

    size_t NumOps()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_ops.size();
    }
    // Applies one operation to an image; a torn write keeps only its first keep bytes.
    static void Apply(std::vector<uint8_t>& image, const CrashOp& op, size_t keep = SIZE_MAX)
    {
        ApplyPart(image, op, 0, keep);
    }
    // Applies one operation, of a write only the bytes [from, to) of it.
    static void ApplyPart(std::vector<uint8_t>& image, const CrashOp& op, size_t from, size_t to)
    {
        if (op.m_kind == CrashOp::kSetSize) {
            image.resize(op.m_offset, 0);
        } else if (op.m_kind == CrashOp::kWrite) {
            const size_t end = to < op.m_bytes.size() ? to : op.m_bytes.size();
            if (from >= end) return;
            if (op.m_offset + end > image.size()) image.resize(op.m_offset + end, 0);
            std::memcpy(image.data() + op.m_offset + from, op.m_bytes.data() + from, end - from);
        }
    }
};

// Rebuilds the images a power cut would leave: check(image, n) sees the image after the
// first n operations, and also, with n = k, the images with op k's write torn at sector
// boundaries inside it (after the first sector, half, all but the last). Only every
// every-th operation is cut; the others are applied on the way. check returns "" for a
// good image; the first five failures are reported, and the return value is {number of
// failures, number of torn images checked}.
template <class Check>
std::pair<int, size_t> ForEachCrashImage(const std::vector<CrashOp>& ops, size_t every, Check check)
{
    std::vector<uint8_t> image;
    int failures = 0;
    size_t torn = 0;
    for (size_t k = 0; k < ops.size(); ++k) {
        if (k % every != 0) {
            CrashLog::Apply(image, ops[k]);
            continue;
        }
        if (ops[k].m_kind == CrashOp::kWrite && ops[k].m_bytes.size() > 512) {
            const size_t sectors = ops[k].m_bytes.size() / 512;
            for (size_t keep : {size_t(1), sectors / 2, sectors - 1}) {
                if (keep == 0 || keep >= sectors) continue;
                std::vector<uint8_t> t = image;
                CrashLog::Apply(t, ops[k], keep * 512);
                const std::string r = check(t, k);
                ++torn;
                if (!r.empty() && ++failures <= 5)
                    ADD_FAILURE() << "op " << k << " torn after " << keep * 512 << " bytes: " << r;
            }
        }
        CrashLog::Apply(image, ops[k]);
        const std::string r = check(image, k + 1);
        if (!r.empty() && ++failures <= 5) ADD_FAILURE() << "after op " << k + 1 << " of " << ops.size() << ": " << r;
    }
    return {failures, torn};
}

// Replays a recorded life: check(image, n) must pass for the image the storage holds
// at the end (n = all operations) and for every image a cut would leave
// (ForEachCrashImage; under ThreadSanitizer only every fifth cut, its other runs
// cover each), with more than minTorn torn images checked (fewer when cutting less
// often).
template <class Check>
void ExpectEveryCrashImageRecovers(const CrashLog& log, size_t minTorn, Check check)
{
    const std::vector<CrashOp>& ops = log.m_ops;
    ASSERT_GT(ops.size(), 20u);
    EXPECT_EQ(check(log.m_bytes, ops.size()), "");
    const size_t every = kUnderThreadSanitizer ? 5 : 1;
    const auto [failures, torn] = ForEachCrashImage(ops, every, check);
    EXPECT_EQ(failures, 0);
    EXPECT_GT(torn, minTorn / every);
}

// The images a power cut may leave, by kind: the first operations in order (kPrefix);
// and, at each sync's return, with the writes (and size changes) that no returned sync
// covers yet, each of them lost, each kept alone, or each torn at 512- or 4096-byte
// boundaries of the file (the first, middle and last inside it; the part before or
// the part after the boundary kept) while the others are kept.
enum class CutKind { kPrefix, kLost, kAloneKept, kTorn512, kTorn4096, kNumKinds };

inline const char* CutKindName(CutKind k)
{
    static const char* const names[] = {"prefix", "lost", "alone-kept", "torn-512", "torn-4096"};
    return names[int(k)];
}

struct PowerCutImage {
    CutKind m_kind = CutKind::kPrefix;
    size_t m_cut = 0;       // operations that happened before the cut
    size_t m_op = 0;        // the operation lost, kept alone or torn (the last one of a prefix)
    size_t m_tornAt = 0;    // torn: the boundary, as bytes into the write
    bool m_keepHead = true; // torn: the bytes before the boundary reached the disk, else those after
    const std::vector<uint8_t>* m_bytes = nullptr;

    std::string Describe(const std::vector<CrashOp>& ops) const
    {
        std::string d = std::string(CutKindName(m_kind)) + ", cut after " + std::to_string(m_cut) + " ops, op " +
                        std::to_string(m_op);
        const CrashOp& op = ops[m_op];
        if (op.m_kind == CrashOp::kWrite)
            d += " (write of " + std::to_string(op.m_bytes.size()) + " bytes at " + std::to_string(op.m_offset) + ")";
        else if (op.m_kind == CrashOp::kSetSize)
            d += " (size set to " + std::to_string(op.m_offset) + ")";
        if (m_kind == CutKind::kTorn512 || m_kind == CutKind::kTorn4096)
            d += (m_keepHead ? " keeps its first " : " keeps all after its first ") + std::to_string(m_tornAt) + " bytes";
        return d;
    }
};

// For each operation, the index of the first sync return that makes it durable: the
// return of a sync that began after it (ops.size() when none). It never decreases along
// the operations, so what is durable at any cut is a prefix of them.
inline std::vector<size_t> DurableFrom(const std::vector<CrashOp>& ops)
{
    std::vector<size_t> returnOf;
    for (size_t i = 0; i < ops.size(); ++i) {
        if (ops[i].m_kind != CrashOp::kSync) continue;
        if (returnOf.size() <= ops[i].m_offset) returnOf.resize(ops[i].m_offset + 1, ops.size());
        returnOf[ops[i].m_offset] = i;
    }
    std::vector<size_t> from(ops.size());
    size_t first = ops.size();
    for (size_t i = ops.size(); i-- > 0;) {
        from[i] = first;
        if (ops[i].m_kind == CrashOp::kSyncStart && ops[i].m_offset < returnOf.size())
            first = std::min(first, returnOf[ops[i].m_offset]);
    }
    return from;
}

// Visits the power-cut images (above) of a recorded life that began on the bytes start,
// of each kind only every stride-th one (of the torn ones every stride * tornStride-th).
// visit(const PowerCutImage&).
template <class Visit>
void ForEachPowerCutImage(const std::vector<CrashOp>& ops, const std::vector<uint8_t>& start, size_t stride,
                          Visit visit, size_t tornStride = 1)
{
    const auto changes = [&](size_t i) { return ops[i].m_kind == CrashOp::kWrite || ops[i].m_kind == CrashOp::kSetSize; };
    const std::vector<size_t> durableFrom = DurableFrom(ops);
    size_t counts[int(CutKind::kNumKinds)] = {};
    const auto wanted = [&](CutKind k) {
        const bool torn = k == CutKind::kTorn512 || k == CutKind::kTorn4096;
        return counts[int(k)]++ % (torn ? stride * tornStride : stride) == 0;
    };
    // The prefix images at each position, and the durable prefix at each sync's return.
    struct Event {
        size_t m_at, m_cut;
        bool m_sync;
    };
    std::vector<Event> events;
    size_t p0 = 0; // the operations before it are durable at the cut
    for (size_t c = 1; c <= ops.size(); ++c) {
        if (changes(c - 1)) events.push_back({c, c, false});
        if (c < ops.size() && ops[c].m_kind == CrashOp::kSync) {
            while (p0 < c && durableFrom[p0] < c) ++p0;
            events.push_back({p0, c, true});
        }
    }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.m_at < b.m_at; });
    std::vector<uint8_t> run = start, image;
    size_t at = 0;
    for (const Event& e : events) {
        for (; at < e.m_at; ++at) CrashLog::Apply(run, ops[at]);
        PowerCutImage img;
        img.m_cut = e.m_cut;
        img.m_bytes = &image;
        if (!e.m_sync) {
            if (!wanted(CutKind::kPrefix)) continue;
            img.m_op = e.m_cut - 1;
            img.m_bytes = &run;
            visit(img);
            continue;
        }
        std::vector<size_t> pending;
        for (size_t i = e.m_at; i < e.m_cut; ++i)
            if (changes(i)) pending.push_back(i);
        // Builds the image with pending[skip] not applied, or only pending[only], and the
        // write pending[torn] applied in part.
        const auto build = [&](size_t skip, size_t only, size_t torn, size_t from, size_t to) {
            image = run;
            for (size_t j = 0; j < pending.size(); ++j) {
                if (j == skip || (only != SIZE_MAX && j != only)) continue;
                if (j == torn) CrashLog::ApplyPart(image, ops[pending[j]], from, to);
                else CrashLog::Apply(image, ops[pending[j]]);
            }
        };
        for (size_t j = 0; j < pending.size(); ++j) {
            const CrashOp& op = ops[pending[j]];
            img.m_op = pending[j];
            img.m_kind = CutKind::kLost;
            if (wanted(img.m_kind)) {
                build(j, SIZE_MAX, SIZE_MAX, 0, 0);
                visit(img);
            }
            img.m_kind = CutKind::kAloneKept;
            if (pending.size() > 1 && wanted(img.m_kind)) {
                build(SIZE_MAX, j, SIZE_MAX, 0, 0);
                visit(img);
            }
            if (op.m_kind != CrashOp::kWrite) continue;
            for (const size_t grain : {size_t(512), size_t(4096)}) {
                img.m_kind = grain == 512 ? CutKind::kTorn512 : CutKind::kTorn4096;
                const size_t end = op.m_offset + op.m_bytes.size();
                const size_t firstB = (op.m_offset / grain + 1) * grain, lastB = (end - 1) / grain * grain;
                if (firstB > lastB) continue; // no boundary inside
                std::vector<size_t> bounds = {firstB, firstB + (lastB - firstB) / grain / 2 * grain, lastB};
                bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
                for (const size_t b : bounds) {
                    for (const bool head : {true, false}) {
                        if (!wanted(img.m_kind)) continue;
                        img.m_tornAt = b - op.m_offset;
                        img.m_keepHead = head;
                        build(SIZE_MAX, SIZE_MAX, j, head ? 0 : img.m_tornAt, head ? img.m_tornAt : SIZE_MAX);
                        visit(img);
                    }
                }
            }
        }
    }
}

class CrashRAS : public SharedRAS {
public:
    explicit CrashRAS(std::shared_ptr<CrashLog> log) : SharedRAS(log), m_log(std::move(log)) {}
    void Write(const void* buffer, uint64_t offset, uint32_t length) override
    {
        std::lock_guard<std::mutex> l(m_log->m_lock);
        if (offset < m_log->m_failEnd && offset + length > m_log->m_failBegin) throw FileException(EIO, xstring("crash"));
        WriteLocked(buffer, offset, length);
        const uint8_t* p = static_cast<const uint8_t*>(buffer);
        m_log->m_ops.push_back({CrashOp::kWrite, offset, std::vector<uint8_t>(p, p + length)});
    }
    void SetSize(uint64_t size) override
    {
        std::lock_guard<std::mutex> l(m_log->m_lock);
        SetSizeLocked(size);
        m_log->m_ops.push_back({CrashOp::kSetSize, size, {}});
    }
    void Sync() override
    {
        uint64_t number = 0;
        {
            std::lock_guard<std::mutex> l(m_log->m_lock);
            number = m_log->m_numSyncs++;
            m_log->m_ops.push_back({CrashOp::kSyncStart, number, {}});
        }
        SharedRAS::Sync();
        std::lock_guard<std::mutex> l(m_log->m_lock);
        m_log->m_ops.push_back({CrashOp::kSync, number, {}});
    }

private:
    std::shared_ptr<CrashLog> m_log;
};

} // namespace vorn::test
