// The tests' way in to the inner points of the persistent store (see
// vnPersistStore/PersistTestAccess.h).
#pragma once
#include "vnPersistStore/PersistStore.h"
#include <mutex>

namespace vorn {

class PersistTestAccess {
public:
    // Store's closes that wait for a close, an open or a transaction of another thread.
    static int32_t NumWaitingCloses(PersistStore* store)
    {
        std::lock_guard<std::mutex> lock(store->m_registryLock);
        return store->m_waitingCloses;
    }
};

} // namespace vorn
