/*
 * Estimates each photo's peak memory, measures what the process has left under its limits, sizes
 * the store's cache from that, and queues the painting workers' reservations.
 * SizeStoreCacheToMemory records the cache's share in a process-wide atomic, which
 * CurrentMemorySituation reads back as setAside, so later photo figures leave that share out.
 * Reserve and Release share one mutex and condition variable.
 */
#include "Tilvex/Tilvexgen/PhotoMemoryBudget.h"
#include "Tilvex/Model/TileGeometry.h"
#include "vnImage/Jpeg.h"
#include "vnPlatform/StdFile.h"
#include "vnUtils/Exceptions.h"
#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <atomic>
#include <cstdint>

namespace vorn {

namespace {
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
} // namespace

int64_t PhotoPaintingBytes(int64_t width, int64_t height, int64_t tiles)
{
    // Each row has 3 bytes per pixel, rounded up to a multiple of 4: a width of 10 gives 30 bytes,
    // rounded to 32.
    const int64_t stride = (3 * width + 3) & ~int64_t(3);
    const int64_t tileBytes = int64_t(kTileSize) * kTileSize * (kTileBitsPerPixel / 8);
    return stride * height + tiles * tileBytes;
}

int64_t PhotoDecodingBytes(int64_t fileBytes, int64_t workingBytes, int64_t width, int64_t height)
{
    const int64_t stride = (3 * width + 3) & ~int64_t(3);
    return fileBytes + workingBytes + stride * height;
}

int64_t PhotoMemoryBytes(const xstring& path, int64_t width, int64_t height, int64_t tiles)
{
    const int64_t painting = PhotoPaintingBytes(width, height, tiles);
    try {
        xstring z(path);
        int error = 0;
        std::unique_ptr<FILE, FileCloser> f(FOpenRegularFileForReading(z.c_str(), &error));
        // When the file cannot be read, the painting figure is used; the photo's own load reports
        // the error.
        if (!f) return painting;
        const int64_t fileBytes = OpenFileSize(f.get(), &error);
        if (fileBytes < 0) return painting;
        const JpegHeaderInfo info = ReadJpegFileHeader(f.get());
        return std::max(painting, PhotoDecodingBytes(fileBytes, info.workingBytes, width, height));
    } catch (const IException&) {
    } catch (const std::bad_alloc&) {
    }
    return painting;
}

namespace {
std::atomic<uint64_t> g_storeMemory{0};
}

void SetStoreMemory(uint64_t bytes) { g_storeMemory.store(bytes, std::memory_order_relaxed); }

MemorySituation CurrentMemorySituation()
{
    MemorySituation m;
    m.addressSpaceLimit = AddressSpaceLimit();
    m.dataLimit = DataLimit();
    m.physical = PhysicalMemoryBytes();
    m.containerLeft = GetContainerMemory().left;
    m.used = GetProcessFootprint();
    m.setAside = g_storeMemory.load(std::memory_order_relaxed);
    return m;
}

uint64_t MemoryLeft(const MemorySituation& m)
{
    // A limit that is already exceeded leaves 0 instead of wrapping the unsigned subtraction.
    auto left = [](uint64_t limit, uint64_t used) { return limit > used ? limit - used : 0; };
    uint64_t r = m.containerLeft;
    if (m.addressSpaceLimit != UINT64_MAX) r = std::min(r, left(m.addressSpaceLimit, m.used.addressSpace));
    if (m.dataLimit != UINT64_MAX) r = std::min(r, left(m.dataLimit, m.used.data));
    if (m.physical != 0) r = std::min(r, left(m.physical, m.used.resident));
    return r;
}

uint64_t MemoryLeftForPhotos(const MemorySituation& m)
{
    const uint64_t r = MemoryLeft(m);
    // When no limit is known, the result stays UINT64_MAX and nothing is subtracted.
    if (r == UINT64_MAX) return r;
    return r > m.setAside ? r - m.setAside : 0;
}

int32_t SegmentsInCacheFor(uint64_t memoryLeft, int32_t segmentSize)
{
    if (segmentSize <= 0) return kSegmentsInCache;
    // Each segment may take a 16th of memory: 64 MiB left with 1 MiB segments fits 4, which is
    // clamped up to 16.
    const uint64_t fit = memoryLeft / 16 / uint64_t(segmentSize);
    return int32_t(std::clamp<uint64_t>(fit, kFewestSegmentsInCache, kSegmentsInCache));
}

int32_t SizeStoreCacheToMemory(int32_t segmentSize)
{
    const int32_t segments = SegmentsInCacheFor(MemoryLeft(CurrentMemorySituation()), segmentSize);
    SetStoreMemory(uint64_t(segments) * uint64_t(segmentSize > 0 ? segmentSize : 0));
    return segments;
}

int64_t LargestPhotoBytes(uint64_t memoryLeft)
{
    if (memoryLeft >= uint64_t(INT64_MAX)) return INT64_MAX;
    // With 600 MiB left, a sixth (100 MiB) is held back, leaving 500 MiB; below 192 MiB, the 32
    // MiB floor applies instead.
    const uint64_t heldBack = std::max(memoryLeft / 6, kLeastMemoryHeldBack);
    return memoryLeft > heldBack ? int64_t(memoryLeft - heldBack) : 0;
}

int64_t PhotoBudgetCapacity(int64_t largestPhotoBytes)
{
    // Dividing before multiplying keeps the product from overflowing.
    return std::min(kPhotoMemoryBudget, largestPhotoBytes / 8 * 7);
}

bool PhotoFileCanHold(int64_t fileBytes, int64_t width, int64_t height)
{
    if (width <= 0 || height <= 0) return true;
    // Saturates to avoid overflow, and compares height with maxPixels / width so width is never
    // multiplied by height.
    const int64_t maxPixels = fileBytes > INT64_MAX / kMaxPixelsPerFileByte ? INT64_MAX : fileBytes * kMaxPixelsPerFileByte;
    return height <= maxPixels / width;
}

void PhotoMemoryBudget::Reserve(int64_t bytes)
{
    std::unique_lock<std::mutex> lock(m_lock);
    // Tickets are taken under the lock, so callers reserve strictly in the order they arrive.
    const uint64_t ticket = m_nextTicket++;
    ++m_waiting;
    m_changed.wait(lock, [&] {
        // An empty budget admits any size, so a request above capacity runs alone once the others
        // release.
        return ticket == m_serving && (m_reserved == 0 || m_reserved + bytes <= m_capacity);
    });
    --m_waiting;
    m_reserved += bytes;
    ++m_serving;
    // Wakes the next ticket holder, which waits for m_serving to advance.
    m_changed.notify_all(); // the next turn may fit too
}

void PhotoMemoryBudget::Release(int64_t bytes)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_reserved -= bytes;
    }
    m_changed.notify_all();
}

int64_t PhotoMemoryBudget::GetReserved() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_reserved;
}

int32_t PhotoMemoryBudget::GetWaiting() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_waiting;
}

} // namespace vorn
