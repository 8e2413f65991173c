/*
 * Bounds how many finished tiles wait to be encoded and hands them to the encoder's pool. Queue
 * appends tiles under m_lock and adds the one shared task once per tile; each run of that task
 * takes one tile off the front in EncodeNext. EncodeNext encodes with the queue's space as the
 * thread's current one, and passes any failure to the owner.
 */
#include "Tilvex/Tilvexgen/TileEncodeQueue.h"
#include "Tilvex/Model/TileGeometry.h"
#include "Tilvex/Tilvexgen/PhotoMemoryBudget.h"
#include "vnObject/CSpace.h"
#include "vnPersistStore/PSpace.h"
#include "vnUtils/ThreadPool.h"
#include <algorithm>
#include <cstddef>

namespace vorn {

size_t QueuedTilesFor(uint64_t memoryLeft)
{
    const uint64_t tileBytes = uint64_t(kTileSize) * kTileSize * (kTileBitsPerPixel / 8);
    // For example, if memoryLeft / 32 is smaller than one tile, the quotient is 0 and the bound
    // becomes 2.
    return size_t(std::clamp<uint64_t>(memoryLeft / 32 / tileBytes, 2, kMaxQueuedTiles));
}

TileEncodeQueue::TileEncodeQueue(PSpace* space, ITaskExecuter* encoder, IFinishedTileEncoder& owner)
    : m_space(space), m_encoder(encoder), m_owner(owner),
      m_maxQueued(encoder ? QueuedTilesFor(MemoryLeftForPhotos(CurrentMemorySituation())) : 0)
{
}

size_t TileEncodeQueue::Queue(const std::vector<std::pair<uint64_t, TilvexNode*>>& tiles)
{
    if (!m_encoder) return 0;
    size_t n;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // For example, with a bound of 10, 8 tiles waiting and 5 offered, n is 2. Testing before
        // subtracting keeps the unsigned difference from wrapping.
        n = m_tiles.size() >= m_maxQueued ? 0 : std::min(tiles.size(), m_maxQueued - m_tiles.size());
        m_tiles.insert(m_tiles.end(), tiles.begin(), tiles.begin() + std::ptrdiff_t(n));
    }
    // Each AddTask matches one tile inserted above, so every task run finds a tile to pop.
    for (size_t i = 0; i < n; ++i) m_encoder->AddTask(&m_task);
    return n;
}

void TileEncodeQueue::EncodeNext()
{
    std::pair<uint64_t, TilvexNode*> tile;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        tile = m_tiles.front();
        m_tiles.pop_front();
    }
    PSpace* const savedP = GetThreadPSpace();
    CSpace* const savedC = GetThreadCSpace();
    SetThreadPSpace(m_space);
    SetThreadCSpace(m_space ? m_space->GetCSpace() : nullptr);
    // Any failure is caught here, so the thread's own spaces below are always put back.
    try {
        m_owner.EncodeFinishedTile(tile.first, tile.second);
    } catch (...) {
        m_owner.OnEncodeFailure(std::current_exception());
    }
    SetThreadPSpace(savedP);
    SetThreadCSpace(savedC);
}

} // namespace vorn
