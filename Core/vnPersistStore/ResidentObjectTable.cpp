/*
 * Keeps one space's in-memory objects by OID; each entry is either a resident object or the
 * async-load node that stands in for it. Bind, MakeMemoryResident and InsertResident settle a load
 * in progress the same way: TakeOverLoad claims the loader's copy, and CompleteLoad turns the
 * node's entry into the object and signals the node's dependents. AsyncBind creates nodes and
 * queues them with the loader. NodeCreated and NodeDestroyed count live nodes, so WaitForLoads can
 * block until none remain.
 */
#include "vnPersistStore/ResidentObjectTable.h"
#include "vnObject/CSpace.h"
#include "vnObject/ObjHeader.h"
#include "vnPersistStore/AsyncObjectLoader.h"
#include "vnPersistStore/ObjectSerialisation.h"
#include "vnPersistStore/PSpace.h"
#include <vector>

namespace vorn {

namespace {

// A null pointer, meaning nothing was taken over, is ignored.
void DestroyObject(IPersistablePtr p)
{
    if (!p.IsNull()) p.Object().Destroy(p.m_object);
}

} // namespace

ResidentObjectTable::ResidentObjectTable(PSpace* space, AsyncObjectLoader* loader) : m_space(space), m_loader(loader) {}

CSpace* ResidentObjectTable::GetCSpace() const { return m_space->GetCSpace(); }

IPersistablePtr ResidentObjectTable::Bind(OID oid)
{
    auto it = m_map.find(oid);
    // Not in the table: the element is read synchronously, and an entry is recorded only when it
    // was found, so a missing OID leaves nothing behind.
    if (it == m_map.end()) {
        const IPersistablePtr p = LoadPersistentObject(m_space->GetLss(), m_space->GetSchema(), oid);
        if (!p.IsNull()) m_map.emplace(oid, Entry{p.m_object, p.m_table});
        return p;
    }
    if (!it->second.IsLoading()) return it->second.Object();

    // A background load of the object is under way: finish it here rather than wait.
    DGIndepNodeForAsyncPref* node = it->second.Node();
    // A non-null result is the loader's already-deserialised copy, which still needs registering;
    // a null one means the element must be read here.
    IPersistablePtr p = TakeOverLoad(node);
    if (!p.IsNull()) {
        // Registered with the thread's CSpace when there is one, otherwise with the space's own.
        CSpace* cs = GetThreadCSpace();
        try {
            (cs ? cs : GetCSpace())->RegisterGcObject(p.Any());
        } catch (...) { // out of memory: the loader's copy goes, the load with it
            DestroyObject(p);
            node->FailUnderSpaceLock();
            throw;
        }
    } else {
        // Every path that gives up here calls FailUnderSpaceLock on the node before returning or
        // rethrowing.
        try {
            p = LoadPersistentObject(m_space->GetLss(), m_space->GetSchema(), oid);
        } catch (...) {
            node->FailUnderSpaceLock();
            throw;
        }
        if (p.IsNull()) {
            node->FailUnderSpaceLock();
            return p;
        }
    }
    CompleteLoad(node, p);
    return p;
}

IPersistablePtr ResidentObjectTable::FindResident(OID oid) const
{
    auto it = m_map.find(oid);
    // A loading entry counts as absent, so callers never receive a node as an object.
    if (it == m_map.end() || it->second.IsLoading()) return IPersistablePtr{};
    return it->second.Object();
}

DGIndepNodeForAsyncPref* ResidentObjectTable::FindLoad(OID oid) const
{
    auto it = m_map.find(oid);
    return it != m_map.end() && it->second.IsLoading() ? it->second.Node() : nullptr;
}

IPersistablePtr ResidentObjectTable::AsyncBind(OID oid)
{
    auto it = m_map.find(oid);
    if (it != m_map.end() && !it->second.IsLoading()) return it->second.Object();
    if (m_failedLoads.count(oid) != 0) return IPersistablePtr{};
    DGState* graph = GetThreadDGState();
    DGDepNode* current = graph ? graph->GetCurrentNode() : nullptr;
    // Only an observed current evaluation may start or join a load; anything else just gets null.
    if (current == nullptr || (current->GetFlags() & DGBaseNode::DG_OBSERVED) == 0) return IPersistablePtr{};
    // A load for this OID is already queued: the evaluation only gains a dependency on its node,
    // which keeps one load per OID.
    if (it != m_map.end()) {
        AddDependency(it->second.Node(), current);
        return IPersistablePtr{};
    }
    // Each step that allocates either succeeds or leaves nothing behind: a node left
    // in the table or unqueued would keep the space's close waiting for ever.
    auto* node = new DGIndepNodeForAsyncPref(this, oid);
    try {
        m_map.emplace(oid, Entry{node, nullptr});
    } catch (...) {
        delete node;
        throw;
    }
    try {
        AddDependency(node, current);
    } catch (...) {
        // No edge was made: the graph will never drop its reference.
        node->FailUnderSpaceLock();
        node->Release();
        node->Release();
        throw;
    }
    try {
        m_loader->Request(node);
    } catch (...) {
        // Removing the edge drops the graph's reference; the loader's is dropped here.
        node->FailUnderSpaceLock();
        node->Release();
        throw;
    }
    return IPersistablePtr{};
}

IPersistablePtr ResidentObjectTable::MakeMemoryResident(OID oid)
{
    CSpace* target = GetCSpace();
    {
        // Quick check under the space lock; the read below runs without that lock.
        CSpaceLock lock(target);
        if (IPersistablePtr p = FindResident(oid); !p.IsNull()) return p;
    }
    // Making a private CSpace the thread's current one keeps whatever the read creates out of the
    // space until the hand-over.
    CSpace* temp = CreateCSpace(false, GCThreadFn{});
    RestoreThreadCSpace restore(temp);
    IPersistablePtr p;
    try {
        {
            CSpaceLock tempLock(temp);
            p = LoadPersistentObject(m_space->GetLss(), m_space->GetSchema(), oid);
        }
        CSpaceLock lock(target);
        // Only a non-empty temp is transferred; temp is destroyed in every case, including on
        // failure.
        if (temp->GetNumObjects() >= 1) {
            CSpaceLock tempLock(temp);
            TransferCSpace(temp, target);
        }
        // The space lock was released during the read, so another thread may have bound the OID or
        // started loading it meanwhile; the three branches settle each case.
        if (!p.IsNull()) {
            auto it = m_map.find(oid);
            if (it == m_map.end()) {
                m_map.emplace(oid, Entry{p.m_object, p.m_table});
            } else if (!it->second.IsLoading()) {
                p = it->second.Object(); // bound meanwhile; the copy just read is garbage
            } else {
                DGIndepNodeForAsyncPref* node = it->second.Node();
                DestroyObject(TakeOverLoad(node));
                CompleteLoad(node, p);
            }
        }
    } catch (...) {
        temp->Destroy();
        throw;
    }
    temp->Destroy();
    return p;
}

void ResidentObjectTable::Merge(ResidentObjectTable& other)
{
    CSpace* source = other.GetCSpace();
    CSpaceLock lock(source);
    std::vector<DGIndepNodeForAsyncPref*> cancelled;
    for (auto& [oid, entry] : other.m_map) {
        if (entry.IsLoading()) {
            DGIndepNodeForAsyncPref* node = entry.Node();
            DestroyObject(other.TakeOverLoad(node));
            // Resolved without an object; its dependents are signalled below.
            node->m_resolved = true;
            cancelled.push_back(node);
        } else {
            // A load of the same OID under way here ends with the merged object, so
            // that the loader's copy never lands over it.
            InsertResident(oid, entry.Object());
        }
    }
    other.m_map.clear();
    // Signalling runs after other's map is cleared, with other's CSpace as the thread's current
    // one.
    RestoreThreadCSpace restore(source);
    for (DGIndepNodeForAsyncPref* node : cancelled) node->SignalAndDetach();
}

void ResidentObjectTable::InsertResident(OID oid, IPersistablePtr object)
{
    auto it = m_map.find(oid);
    // Absent entries are added, resident ones overwritten, and a load in progress is taken over
    // and completed with this object.
    if (it == m_map.end()) {
        m_map.emplace(oid, Entry{object.m_object, object.m_table});
    } else if (!it->second.IsLoading()) {
        it->second = Entry{object.m_object, object.m_table};
    } else {
        DGIndepNodeForAsyncPref* node = it->second.Node();
        DestroyObject(TakeOverLoad(node));
        CompleteLoad(node, object);
    }
}

bool ResidentObjectTable::RemoveResident(OID oid, const void* object)
{
    auto it = m_map.find(oid);
    // The stored object pointer must match, so a removal for an OID that now names another object,
    // or is loading, is refused.
    if (it == m_map.end() || it->second.IsLoading() || it->second.m_word0 != object) return false;
    m_map.erase(it);
    return true;
}

void ResidentObjectTable::CompleteLoad(DGIndepNodeForAsyncPref* node, IPersistablePtr object)
{
    auto it = m_map.find(node->m_oid);
    // The entry is overwritten in place while it still holds this node; otherwise insert_or_assign
    // sets it anyway.
    if (it != m_map.end() && it->second.m_word0 == node) it->second = Entry{object.m_object, object.m_table};
    else m_map.insert_or_assign(node->m_oid, Entry{object.m_object, object.m_table});
    node->m_resolved = true;
    RestoreThreadCSpace restore(GetCSpace());
    node->SignalAndDetach();
}

IPersistablePtr ResidentObjectTable::TakeOverLoad(DGIndepNodeForAsyncPref* node)
{
    // Taking the object and setting the cancel flag together under the OID's stripe lock lets the
    // loader either have stored its copy already, returned here, or see the flag and drop what it
    // reads. An OID with m_low 0x23 uses stripe 0x23 & 15 = 3.
    CriticalSectionLock lock(StripeOf(node->m_oid));
    const IPersistablePtr p = node->m_object;
    node->m_object = IPersistablePtr{};
    node->m_cancelled.store(true, std::memory_order_release);
    return p;
}

void ResidentObjectTable::NodeCreated()
{
    CriticalSectionLock lock(m_loadLock);
    // Only the step from 0 to 1 resets m_noLoads, and NodeDestroyed sets it again on the step back
    // to 0.
    if (m_numLoads++ == 0) m_noLoads.Reset();
}

void ResidentObjectTable::NodeDestroyed()
{
    CriticalSectionLock lock(m_loadLock);
    if (--m_numLoads == 0) m_noLoads.Set();
}

void ResidentObjectTable::WaitForLoads()
{
    for (;;) {
        // A new node may reset the event between Wait and taking the lock, so the count is
        // rechecked and the wait repeated.
        m_noLoads.Wait();
        // Passing through the lock makes sure the last node has left it.
        CriticalSectionLock lock(m_loadLock);
        if (m_numLoads == 0) return;
    }
}

int32_t ResidentObjectTable::GetNumLoads()
{
    CriticalSectionLock lock(m_loadLock);
    return m_numLoads;
}

} // namespace vorn
