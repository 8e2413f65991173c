// The tests' and benchmarks' way in to the inner points of the persistent store and its
// writer (see vnPersistStore/PersistTestAccess.h): hooks called at stages of a write, a
// close or an open, and counts of waiting threads.
#pragma once
#include "vnPersistStore/DosWriter.h"
#include "vnPersistStore/PersistStore.h"
#include <functional>
#include <mutex>
#include <utility>

namespace vorn {

class PersistTestAccess {
public:
    // Called on the writing thread at each stage of a write (DosWriter::WriteStage),
    // with the writer lock held; set only while no write runs.
    static void SetWriteStageHook(DosWriter& writer, std::function<void(DosWriter::WriteStage)> hook)
    {
        writer.m_stageHook = std::move(hook);
    }
    // Whether the writer thread's wake event was set (it is reset); only while no
    // writer thread runs.
    static bool TakeWake(DosWriter& writer) { return writer.m_wake.Wait(0); }

    // Called on the closing thread at each stage of a close (PersistStore::CloseStage);
    // set only while no close runs.
    static void SetCloseHook(PersistStore* store, std::function<void(PSpace*, PersistStore::CloseStage)> hook)
    {
        store->m_closeHook = std::move(hook);
    }
    // Called by OpenPSpace on the opening thread once it has published a space it built,
    // before it returns it; set only while no open runs.
    static void SetOpenHook(PersistStore* store, std::function<void(PSpace*)> hook)
    {
        store->m_openHook = std::move(hook);
    }
    // Opens that wait for the destruction of a space.
    static int32_t NumWaitingOpens(PersistStore* store)
    {
        std::lock_guard<std::mutex> lock(store->m_registryLock);
        return store->m_waitingOpens;
    }
    // Store's closes that wait for a close, an open or a transaction of another thread.
    static int32_t NumWaitingCloses(PersistStore* store)
    {
        std::lock_guard<std::mutex> lock(store->m_registryLock);
        return store->m_waitingCloses;
    }
};

} // namespace vorn
