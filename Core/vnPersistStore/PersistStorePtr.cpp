/*
 * Owning pointer logic for a persistent store: Release empties the pointer and returns the store.
 * As a result, Close and the destructor each close a given store at most once, and the pointer is
 * already empty when closing starts.
 */
#include "vnPersistStore/PersistStorePtr.h"
#include "vnPersistStore/PersistStore.h"
#include "vnUtils/Trace.h"

namespace vorn {

PersistStorePtr::PersistStorePtr(PersistStore* store) : m_store(store) {}

PersistStorePtr::PersistStorePtr(PersistStorePtr&& other) noexcept
    : m_store(other.Release())
{
}

PersistStore* PersistStorePtr::Release()
{
    PersistStore* store = m_store;
    m_store = nullptr;
    return store;
}

void PersistStorePtr::Close()
{
    if (PersistStore* store = Release()) store->Close();
}

PersistStorePtr::~PersistStorePtr()
{
    PersistStore* store = Release();
    if (!store) return;
    std::exception_ptr failure;
    try {
        // A false return or a throw both fall through to the trace, carrying whatever failure
        // holds.
        if (store->CloseReporting(&failure)) return;
    } catch (...) {
        failure = std::current_exception();
    }
    FixedTraceStream ts;
    ts << "Closing the persistent store failed : " << failure << '\n';
}

} // namespace vorn
