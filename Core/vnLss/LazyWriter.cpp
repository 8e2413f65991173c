/*
 * Runs a background thread that writes filled log segments to the delta file and to the segment's
 * own storage, then unpins each segment and wakes a flusher. Producers hand over full segments
 * with QueueFullSegment, which also wakes the thread, and record the still-open segment and its
 * fill with SetPartial. All three of these share m_queue, m_partial and m_partialFill under
 * m_queueLock. m_writeLock serialises every write and guards m_written, the place up to which one
 * segment has already been written, so that Flush can write the queue and the partial segment
 * itself without racing the thread. Start sets m_written before any thread runs, and Stop ends the
 * flusher and the thread before it unpins what is left.
 */
#include "vnLss/LazyWriter.h"
#include "vnLss/DeltaFile.h"
#include "vnLss/LssInternal.h"
#include "vnLss/Ras.h"
#include "vnLss/SegmentCache.h"
#include "vnUtils/Exceptions.h"
#include "vnUtils/Trace.h"

namespace vorn {

namespace {

// On failure paths: allocates nothing (the failure is recorded after it).
void TraceException(const char* prefix, std::exception_ptr e) noexcept
{
    FixedTraceStream t;
    t << prefix << e << "\n";
}

} // namespace

LazyWriter::LazyWriter(LssInternal* store) : StoreThread(store), m_flusher(store) {}

LazyWriter::~LazyWriter()
{
    // Each segment still queued is unpinned here instead of by WriteSegment.
    for (Segment* s : m_queue) m_store->GetCache().Unpin(s, true);
    m_queue.clear();
}

void LazyWriter::Start(int32_t segmentId, int32_t offset)
{
    {
        CriticalSectionLock lock(m_writeLock);
        m_written = LogPosition{segmentId, offset};
    }
    StoreThread::Start();
    // If the flusher fails to start, the writer thread is stopped again, so a failed Start leaves
    // nothing running.
    try {
        m_flusher.Start();
    } catch (...) {
        StoreThread::Stop();
        throw;
    }
}

void LazyWriter::Stop()
{
    m_flusher.Stop();
    StoreThread::Stop();
    {
        CriticalSectionLock lock(m_queueLock);
        // Only queued segments are unpinned below; the partial segment is just forgotten.
        m_partial = nullptr;
        m_partialFill = 0;
    }
    // One at a time, without a container of its own: a stop allocates nothing (it runs
    // on the way out of failures, when memory may have run out).
    for (;;) {
        Segment* s;
        {
            CriticalSectionLock lock(m_queueLock);
            if (m_queue.empty()) break;
            s = m_queue.front();
            m_queue.pop_front();
        }
        m_store->GetCache().Unpin(s, true);
    }
    CriticalSectionLock lock(m_writeLock);
    m_written = LogPosition();
}

void LazyWriter::QueueFullSegment(Segment* segment)
{
    {
        CriticalSectionLock lock(m_queueLock);
        m_queue.push_back(segment);
        // A segment handed over as full stops being the partial one, so Flush cannot write it a
        // second time as the partial.
        m_partial = nullptr;
        m_partialFill = 0;
    }
    Signal();
}

void LazyWriter::SetPartial(Segment* segment, int32_t fill)
{
    CriticalSectionLock lock(m_queueLock);
    m_partial = segment;
    m_partialFill = fill;
}

void LazyWriter::ThreadMain()
{
    SetThreadName("Lazy Writer");
    TraceIndenter indent(80);
    while (!m_stop) {
        m_event.Wait();
        while (!m_stop) {
            // The write lock is taken before popping. Flush holds it while it takes the whole
            // queue, so any segment is either already written and unpinned or still queued, never
            // in flight.
            CriticalSectionLock lock(m_writeLock);
            Segment* s = nullptr;
            {
                CriticalSectionLock q(m_queueLock);
                if (m_queue.empty()) break;
                s = m_queue.front();
                m_queue.pop_front();
            }
            try {
                WriteSegment(s);
            } catch (...) {
                // The failure is recorded and the loop goes on. Later WriteRange calls return at
                // once, so the remaining segments are only unpinned.
                m_store->RecordBackgroundFailure(std::current_exception());
            }
        }
    }
}

// Under the write lock.
void LazyWriter::WriteSegment(Segment* segment)
{
    const int32_t fill = segment->GetFillPosition();
    const int32_t id = segment->GetId();
    try {
        // m_written names this segment only after a Flush wrote part of it as the partial. For
        // example, m_written {7, 4096} with fill 8192 writes just [4096, 8192); any other segment
        // is written from 0.
        if (m_written.m_segmentId == id) {
            if (m_written.m_offset < fill) WriteRange(segment, m_written.m_offset, fill);
        } else {
            WriteRange(segment, 0, fill);
        }
    } catch (...) {
        // The segment is finished on both paths, so the position is cleared and the pin is dropped
        // whether or not the write threw.
        m_written = LogPosition();
        m_store->GetCache().Unpin(segment, true);
        throw;
    }
    m_written = LogPosition();
    m_store->GetCache().Unpin(segment, true);
    m_flusher.Signal();
}

void LazyWriter::WriteRange(Segment* segment, int32_t from, int32_t to)
{
    // After any recorded background failure nothing more is written, but callers still advance
    // m_written and unpin.
    if (m_store->HasBackgroundFailure()) return;
    TraceIndenter indent(2);
    try {
        // The bytes go to the delta file before the segment's own write, and they are counted only
        // when both succeed.
        m_store->GetDeltas().AppendUnits(segment->GetBuffer() + from, to - from);
        segment->WriteRange(from, to);
        m_bytesWritten.fetch_add(to - from, std::memory_order_relaxed);
    } catch (...) {
        TraceException("LW: Exception: ", std::current_exception());
        m_store->RecordBackgroundFailure(std::current_exception());
    }
}

void LazyWriter::Flush(bool finishDelta)
{
    CriticalSectionLock lock(m_writeLock);
    TraceIndenter indent(2);
    std::deque<Segment*> taken;
    Segment* partial;
    int32_t fill;
    {
        CriticalSectionLock q(m_queueLock);
        // The whole queue is taken at once; the thread cannot pop meanwhile because it needs
        // m_writeLock too.
        taken.swap(m_queue);
        partial = m_partial;
        fill = m_partialFill;
    }
    while (!taken.empty()) {
        Segment* s = taken.front();
        taken.pop_front();
        try {
            WriteSegment(s);
        } catch (...) {
            // If a write throws, the segments not yet reached are unpinned so that none keeps its
            // pin, then the exception propagates.
            for (Segment* rest : taken) m_store->GetCache().Unpin(rest, true);
            throw;
        }
    }
    if (partial) {
        const int32_t from = m_written.m_segmentId == partial->GetId() ? m_written.m_offset : 0;
        if (from < fill) WriteRange(partial, from, fill);
        // The position advances to fill even when WriteRange skipped because of a failure; the
        // next Flush or WriteSegment resumes from here.
        m_written = LogPosition{partial->GetId(), fill};
    }
    m_store->CheckBackgroundFailure();
    if (finishDelta) {
        // The delta file of the previous check-point id is complete.
        DeltaFileWriter& d = m_store->GetDeltas();
        // The delta file is finished only when the open file's number is one less than the count
        // of check points.
        if (d.IsEnabled() && d.IsFileOpen() && m_store->GetNumCheckPoints() == d.GetFileNumber() + 1)
            d.Finish(m_store->GetCpid());
    }
}

LogPosition LazyWriter::GetWrittenPosition()
{
    CriticalSectionLock lock(m_writeLock);
    return m_written;
}

int32_t LazyWriter::GetQueueLength()
{
    CriticalSectionLock lock(m_queueLock);
    return int32_t(m_queue.size());
}

} // namespace vorn
