// Finished bottom tiles waiting to be JPEG-encoded on the threads of an encoder's pool
// while the painting workers go on. The queue is bounded by the memory the photos have:
// while the encoder is behind, a worker encodes its own tiles, so that the decoded
// tiles waiting never take more than a 32nd of that memory.
#pragma once
#include "Tilvex/Model/TilvexNode.h"
#include "vnUtils/ThreadPool.h"
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace vorn {

class ITaskExecuter;
class PSpace;

// The most finished tiles that ever wait for the encoder's pool (750 MiB of them).
constexpr size_t kMaxQueuedTiles = 4096;

// How many finished tiles may wait with memoryLeft for the photos (MemoryLeftForPhotos):
// as many as a 32nd of that memory holds, at least 2, at most kMaxQueuedTiles.
size_t QueuedTilesFor(uint64_t memoryLeft);

// What the encoder's threads call for each queued tile, with the queue's space as the
// thread's current spaces.
class IFinishedTileEncoder {
public:
    virtual void EncodeFinishedTile(uint64_t key, TilvexNode* node) = 0;
    // A failure of EncodeFinishedTile.
    virtual void OnEncodeFailure(std::exception_ptr failure) = 0;
protected:
    ~IFinishedTileEncoder() = default;
};

class TileEncodeQueue {
public:
    // encoder may be null (nothing is ever queued). The caller waits for the encoder's
    // tasks before the queue goes. The queue's bound is QueuedTilesFor the memory the
    // photos have now.
    TileEncodeQueue(PSpace* space, ITaskExecuter* encoder, IFinishedTileEncoder& owner);

    // Hands the first tiles (key, node) to the encoder's threads, as many as the bound
    // leaves room for beside the tiles waiting already (none without an encoder), and
    // returns how many; the caller encodes the others itself. So the tiles waiting
    // never pass the bound. Tiles queued outlive their photo's reservation (it ends
    // with the photo's entry): the bound is what they may take beside the photos.
    size_t Queue(const std::vector<std::pair<uint64_t, TilvexNode*>>& tiles);

private:
    class EncodeTask final : public IThreadPoolTask {
    public:
        explicit EncodeTask(TileEncodeQueue* queue) : m_queue(queue) {}
        void Run() override { m_queue->EncodeNext(); }
    private:
        TileEncodeQueue* m_queue;
    };

    // Encodes the first queued tile, on a thread of the encoder's pool.
    void EncodeNext();

    PSpace* m_space;
    ITaskExecuter* m_encoder;
    IFinishedTileEncoder& m_owner;
    const size_t m_maxQueued;
    EncodeTask m_task{this};
    // Guards m_tiles. Taken alone: no other lock, and no transaction, is entered while
    // it is held.
    std::mutex m_lock;
    std::deque<std::pair<uint64_t, TilvexNode*>> m_tiles;
};

} // namespace vorn
