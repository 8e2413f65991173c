// The painting workers' memory budget: reservations that fit run together, one that
// does not waits, one larger than the budget runs alone, and turns are kept in order
// (a large one is not passed by small ones that came later). Waiting is observed
// through the budget's count of waiters, never through time.
#include "Tilvex/Tilvexgen/PhotoMemoryBudget.h"
#include "Tilvex/Tilvexgen/TileEncodeQueue.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <exception>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

using namespace vorn;

namespace {

// Until the budget has n waiters (20 s at most, so that a fault fails, not hangs).
bool WaitForWaiters(const PhotoMemoryBudget& budget, int32_t n)
{
    for (int i = 0; i < 20000 && budget.GetWaiting() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return budget.GetWaiting() == n;
}

} // namespace

TEST(PhotoMemoryBudget, PaintingBytesAreTheBitmapRowsAndTheTiles)
{
    EXPECT_EQ(PhotoPaintingBytes(1, 1, 0), 4);
    EXPECT_EQ(PhotoPaintingBytes(300, 200, 2), 900 * 200 + 2 * 196608);
    EXPECT_EQ(PhotoPaintingBytes(37000, 37000, 145 * 145), int64_t(111000) * 37000 + int64_t(145 * 145) * 196608);
}

TEST(PhotoMemoryBudget, ReservationsThatFitRunTogether)
{
    PhotoMemoryBudget budget(100);
    budget.Reserve(60);
    budget.Reserve(40);
    EXPECT_EQ(budget.GetReserved(), 100);
    EXPECT_EQ(budget.GetWaiting(), 0);
    budget.Release(60);
    budget.Release(40);
    EXPECT_EQ(budget.GetReserved(), 0);
}

// A large reservation waits until the budget is empty and then runs alone; a small one
// that comes after it waits behind it although it would fit. On a failure the threads
// are left behind (detached, with the state they share) rather than waited for.
TEST(PhotoMemoryBudget, LargeReservationsTakeTurnsInOrder)
{
    struct Shared {
        PhotoMemoryBudget budget{100};
        std::atomic<bool> largeIn{false}, smallIn{false};
    };
    auto sh = std::make_shared<Shared>();
    PhotoMemoryBudget& budget = sh->budget;
    budget.Reserve(30);
    std::thread large([sh] {
        sh->budget.Reserve(250);
        sh->largeIn = true;
    });
    std::thread small;
    auto leave = [&] {
        large.detach();
        if (small.joinable()) small.detach();
    };
    if (!WaitForWaiters(budget, 1)) return leave(), void(ADD_FAILURE() << "the large reservation did not wait");
    small = std::thread([sh] {
        sh->budget.Reserve(10);
        sh->smallIn = true;
    });
    if (!WaitForWaiters(budget, 2)) return leave(), void(ADD_FAILURE() << "the small one passed the large one");
    EXPECT_FALSE(sh->largeIn);
    EXPECT_FALSE(sh->smallIn);
    EXPECT_EQ(budget.GetReserved(), 30);

    budget.Release(30);
    large.join();
    EXPECT_TRUE(sh->largeIn);
    EXPECT_EQ(budget.GetReserved(), 250);
    if (!WaitForWaiters(budget, 1)) return leave(), void(ADD_FAILURE() << "ran beside a reservation larger than the budget");
    EXPECT_FALSE(sh->smallIn);

    budget.Release(250);
    small.join();
    EXPECT_TRUE(sh->smallIn);
    EXPECT_EQ(budget.GetReserved(), 10);
    budget.Release(10);
}

// What the builder has: what each limit leaves beside the process's footprint and what
// the container leaves, the least of them; the photos get that less the store's segment
// cache, which is sized to it (the usual 512 segments only when memory is plenty); one
// photo takes at most what is left after a sixth (32 MiB at least) is held back; two
// together at most 7/8 of that; and the tiles waiting to be encoded take at most a
// 32nd of the photos' memory.
TEST(PhotoMemoryBudget, LimitsSizeWhatTheBuilderHolds)
{
    constexpr uint64_t MiB = uint64_t(1) << 20, None = UINT64_MAX;
    constexpr int32_t kSegment = 0x80000;
    struct Case {
        uint64_t as, data, physical, container, usedAs, usedData, resident;
        uint64_t left;     // MemoryLeft
        int32_t segments;  // SegmentsInCacheFor(left)
        uint64_t forPhotos; // with those segments set aside
    } cases[] = {
        // nothing known
        {None, None, 0, None, 0, 0, 0, None, 512, None},
        // the machine's memory: plenty, the usual cache
        {None, None, 16384 * MiB, None, 900 * MiB, 0, 100 * MiB, 16284 * MiB, 512, 16028 * MiB},
        // the address space, footprint counted
        {512 * MiB, None, 16384 * MiB, None, 200 * MiB, 0, 50 * MiB, 312 * MiB, 39, 292 * MiB + 512 * 1024},
        // the data limit
        {None, 128 * MiB, 16384 * MiB, None, 900 * MiB, 40 * MiB, 50 * MiB, 88 * MiB, 16, 80 * MiB},
        // a container of 192 MiB, 5 MiB of it taken: its limit holds, not the machine's
        {None, None, 16384 * MiB, 187 * MiB, 85 * MiB, 9 * MiB, 5 * MiB, 187 * MiB, 23, 175 * MiB + 512 * 1024},
        // a container below an address-space limit that leaves less
        {300 * MiB, None, 16384 * MiB, 187 * MiB, 200 * MiB, 9 * MiB, 5 * MiB, 100 * MiB, 16, 92 * MiB},
        // already beyond
        {256 * MiB, None, 0, None, 300 * MiB, 0, 0, 0, 16, 0},
    };
    for (const Case& c : cases) {
        MemorySituation m;
        m.addressSpaceLimit = c.as;
        m.dataLimit = c.data;
        m.physical = c.physical;
        m.containerLeft = c.container;
        m.used.addressSpace = c.usedAs;
        m.used.data = c.usedData;
        m.used.resident = c.resident;
        EXPECT_EQ(MemoryLeft(m), c.left) << c.as << " " << c.data << " " << c.physical << " " << c.container;
        EXPECT_EQ(SegmentsInCacheFor(MemoryLeft(m), kSegment), c.segments) << c.left;
        m.setAside = uint64_t(c.segments) * kSegment;
        EXPECT_EQ(MemoryLeftForPhotos(m), c.left == None ? None : c.forPhotos) << c.left;
    }
    EXPECT_EQ(LargestPhotoBytes(UINT64_MAX), INT64_MAX);
    EXPECT_EQ(PhotoBudgetCapacity(LargestPhotoBytes(UINT64_MAX)), kPhotoMemoryBudget);
    // 192 MiB less what the process and the cache take: the largest real photo
    // (5640 x 3172, progressive, 135 MiB to decode) runs, alone.
    EXPECT_EQ(LargestPhotoBytes(180 * MiB), int64_t(148 * MiB));
    EXPECT_EQ(PhotoBudgetCapacity(LargestPhotoBytes(180 * MiB)), int64_t(148 * MiB / 8 * 7));
    EXPECT_EQ(LargestPhotoBytes(240 * MiB), int64_t(200 * MiB));
    EXPECT_EQ(LargestPhotoBytes(60 * MiB), int64_t(28 * MiB));
    EXPECT_EQ(LargestPhotoBytes(20 * MiB), 0);
    EXPECT_EQ(PhotoBudgetCapacity(LargestPhotoBytes(16028 * MiB)), kPhotoMemoryBudget);
    EXPECT_EQ(QueuedTilesFor(UINT64_MAX), kMaxQueuedTiles);
    EXPECT_EQ(QueuedTilesFor(177 * MiB), size_t(177 * MiB / 32 / 196608));
    EXPECT_EQ(QueuedTilesFor(60 * MiB), size_t(60 * MiB / 32 / 196608));
    EXPECT_EQ(QueuedTilesFor(0), size_t(2));
    // Decoding: the file, the decoder's working memory and the bitmap's rows.
    EXPECT_EQ(PhotoDecodingBytes(1000, 5000, 301, 2), 1000 + 5000 + 2 * 904);
    // A file holds at most kMaxPixelsPerFileByte pixels a byte: 24,857 bytes cannot
    // hold 20000 x 20000.
    EXPECT_FALSE(PhotoFileCanHold(24857, 20000, 20000));
    EXPECT_TRUE(PhotoFileCanHold(250000, 20000, 20000 / 10));
    EXPECT_TRUE(PhotoFileCanHold(0, 0, 0));
}

// The encode queue takes only as many finished tiles as its bound leaves room for (the
// worker encodes the rest, inside its photo's reservation): a whole photo's tiles
// handed over at once would leave the reservation while still in memory. The executer
// here never runs what it is given, so the tiles stay queued.
TEST(PhotoMemoryBudget, TheEncodeQueueTakesNoMoreThanItsBound)
{
    struct HeldExecuter final : ITaskExecuter {
        void AddTask(IThreadPoolTask*) override { ++added; }
        void WaitForAllTasks() override {}
        int32_t GetNumPendingTasks() override { return added; }
        int32_t added = 0;
    } executer;
    struct NoEncoder final : IFinishedTileEncoder {
        void EncodeFinishedTile(uint64_t, TilvexNode*) override {}
        void OnEncodeFailure(std::exception_ptr) override {}
    } owner;
    TileEncodeQueue queue(nullptr, &executer, owner);
    const size_t bound = QueuedTilesFor(MemoryLeftForPhotos(CurrentMemorySituation()));
    std::vector<std::pair<uint64_t, TilvexNode*>> tiles(kMaxQueuedTiles + 10, {0, nullptr});
    const size_t first = queue.Queue(std::vector<std::pair<uint64_t, TilvexNode*>>(tiles.begin(), tiles.begin() + 1));
    EXPECT_EQ(first, 1u);
    const size_t second = queue.Queue(tiles);
    EXPECT_EQ(first + second, std::min(bound, tiles.size() + 1));
    EXPECT_EQ(queue.Queue(tiles), 0u);
    EXPECT_EQ(size_t(executer.added), first + second);
    TileEncodeQueue none(nullptr, nullptr, owner);
    EXPECT_EQ(none.Queue(tiles), 0u);
}
