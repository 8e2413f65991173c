// The memory that the painting workers take at once for the photos they load and
// paint. Each entry reserves what its photo needs (the decoded bitmap and the new tiles
// it paints into) before it loads the photo, and gives it back when it is done with
// it. Reservations are served in the order they are asked for: one that does not fit
// waits until it does, and one larger than the whole budget waits until nothing else
// is reserved and then runs alone. So photos too large for two at a time take turns,
// and two of them never add their peaks.
#pragma once
#include "vnPlatform/Memory.h"
#include "vnUtils/XString.h"
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vorn {

// The builder's budget: photos that need more than this together run one at a time.
constexpr int64_t kPhotoMemoryBudget = int64_t(1) << 30;

// What the process may really have, and what it takes already: its address-space and
// data limits (UINT64_MAX for none), the machine's memory (0 when unknown), what memory
// cgroups (a container) leave it (UINT64_MAX for none), its footprint, and what the
// build has set aside for the store's segment cache (SetStoreMemory).
struct MemorySituation {
    uint64_t addressSpaceLimit = UINT64_MAX;
    uint64_t dataLimit = UINT64_MAX;
    uint64_t physical = 0;
    uint64_t containerLeft = UINT64_MAX;
    ProcessFootprint used;
    uint64_t setAside = 0;
};
// The process's, now.
MemorySituation CurrentMemorySituation();

// The memory the builder has: the least of what each limit leaves beside the process's
// own footprint (the address-space limit less the address space in use, the data limit
// less the data in use, the machine's memory less the resident memory) and what the
// container leaves. UINT64_MAX when nothing is known.
uint64_t MemoryLeft(const MemorySituation& m);

// The memory the photos may take in all: MemoryLeft less what is set aside for the
// store's segment cache (which grows while the photos are painted). UINT64_MAX when
// nothing is known.
uint64_t MemoryLeftForPhotos(const MemorySituation& m);

// The segments the store's cache holds at most (each of segmentSize bytes) for a build
// with memoryLeft: the usual kSegmentsInCache, or, only when memory is short (when that
// would take more than a 16th of it), as many as a 16th holds, never fewer than
// kFewestSegmentsInCache. A build in a small container or under a low limit so writes
// its store with fewer segments in memory; the file is the same.
constexpr int32_t kSegmentsInCache = 512;
constexpr int32_t kFewestSegmentsInCache = 16;
int32_t SegmentsInCacheFor(uint64_t memoryLeft, int32_t segmentSize);

// What the store of the build now running may take for its segment cache beside the
// photos (SegmentsInCacheFor's segments, whole): set by the build before it opens the
// store, read by CurrentMemorySituation. 0 before any build.
void SetStoreMemory(uint64_t bytes);

// For a build about to open its store: SegmentsInCacheFor the memory the builder has
// now, with SetStoreMemory of what they take.
int32_t SizeStoreCacheToMemory(int32_t segmentSize);

// The memory held back beside the photos for everything else that grows while one is
// painted (the other threads, tiles waiting for other photos or for the writer, the
// blocks the workers keep for their next photos): a sixth of the memory left for
// photos, at least kLeastMemoryHeldBack.
constexpr uint64_t kLeastMemoryHeldBack = uint64_t(32) << 20;

// The most one photo may take out of the memory left for photos: what is left after
// the memory held back. A photo that needs more is passed over without being tried:
// trying would take the memory up to the limit, and any other thread's allocation
// could then fail (or, in a container, the kernel end the process). INT64_MAX without
// any limit.
int64_t LargestPhotoBytes(uint64_t memoryLeft);

// The workers' budget for a largest photo: kPhotoMemoryBudget, but never more than 7/8
// of what that photo may take. Two photos together never take more (what grows beside
// the photos grows with each photo painted at once); a photo larger than the budget
// runs alone.
int64_t PhotoBudgetCapacity(int64_t largestPhotoBytes);

// A JPEG file holds at least one bit for every 8 x 8 block of its full-resolution
// component (Huffman coding), 512 pixels per byte; a header that claims many times
// more pixels than its file can hold is refused before anything is decoded, however
// much memory there is.
constexpr int64_t kMaxPixelsPerFileByte = 4096;
// Whether a photo file of fileBytes bytes can hold width x height pixels.
bool PhotoFileCanHold(int64_t fileBytes, int64_t width, int64_t height);

// What the painting of a width x height photo at 24 bits into tiles tiles (of 256 x 256
// at 24 bits) takes: the decoded bitmap's rows and the tiles' pixels.
int64_t PhotoPaintingBytes(int64_t width, int64_t height, int64_t tiles);

// What decoding it takes: its file's bytes, the decoder's working memory
// (JpegHeaderInfo::workingBytes) and the bitmap's rows; the file and the working memory
// are given back before the tiles are made.
int64_t PhotoDecodingBytes(int64_t fileBytes, int64_t workingBytes, int64_t width, int64_t height);

// What the photo at path takes at its peak: the more of the two above, with the file's
// size and header read now; painting's figure alone when they cannot be read (the
// photo's own read then reports why).
int64_t PhotoMemoryBytes(const xstring& path, int64_t width, int64_t height, int64_t tiles);

class PhotoMemoryBudget {
public:
    explicit PhotoMemoryBudget(int64_t capacity) : m_capacity(capacity) {}
    PhotoMemoryBudget(const PhotoMemoryBudget&) = delete;
    PhotoMemoryBudget& operator=(const PhotoMemoryBudget&) = delete;

    // Waits for its turn and for bytes to fit, as above, then reserves them. The caller
    // holds no lock that a holder of a reservation may wait for.
    void Reserve(int64_t bytes);
    // Gives back bytes that Reserve took.
    void Release(int64_t bytes);

    int64_t GetCapacity() const { return m_capacity; }
    int64_t GetReserved() const;
    // How many callers wait in Reserve.
    int32_t GetWaiting() const;

private:
    const int64_t m_capacity;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    int64_t m_reserved = 0;
    uint64_t m_nextTicket = 0; // the turn the next caller of Reserve takes
    uint64_t m_serving = 0;    // the turn that may reserve now
    int32_t m_waiting = 0;
};

// A reservation held for a scope.
class PhotoMemoryReservation {
public:
    PhotoMemoryReservation(PhotoMemoryBudget& budget, int64_t bytes) : m_budget(budget), m_bytes(bytes)
    {
        m_budget.Reserve(m_bytes);
    }
    ~PhotoMemoryReservation() { m_budget.Release(m_bytes); }
    PhotoMemoryReservation(const PhotoMemoryReservation&) = delete;
    PhotoMemoryReservation& operator=(const PhotoMemoryReservation&) = delete;

private:
    PhotoMemoryBudget& m_budget;
    const int64_t m_bytes;
};

} // namespace vorn
