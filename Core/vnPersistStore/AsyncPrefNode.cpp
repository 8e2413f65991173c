#include "vnPersistStore/AsyncPrefNode.h"
#include "vnObject/CSpace.h"
#include "vnPersistStore/ObjectSerialisation.h"
#include "vnPersistStore/PSpace.h"
#include "vnPersistStore/PersistExceptions.h"
#include "vnPersistStore/ResidentObjectTable.h"
#include "vnUtils/Trace.h"
#include <cerrno>

namespace vorn {

DGIndepNodeForAsyncPref::DGIndepNodeForAsyncPref(ResidentObjectTable* table, OID oid) : m_table(table), m_oid(oid)
{
    m_table->NodeCreated();
}

DGIndepNodeForAsyncPref::~DGIndepNodeForAsyncPref()
{
    if (m_element) ReleaseElementNoThrow(m_element);
    if (!m_object.IsNull()) m_object.Object().Destroy(m_object.m_object);
    m_table->NodeDestroyed();
}

bool DGIndepNodeForAsyncPref::HasDeserialisedObject()
{
    CriticalSectionLock lock(m_table->StripeOf(m_oid));
    return !m_object.IsNull();
}

void DGIndepNodeForAsyncPref::Release() noexcept
{
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void DGIndepNodeForAsyncPref::Abandon()
{
    m_cancelled.store(true, std::memory_order_release);
    auto& map = m_table->m_map;
    if (auto it = map.find(m_oid); it != map.end() && it->second.m_word0 == this) map.erase(it);
    m_resolved = true;
}

void DGIndepNodeForAsyncPref::NoDependentsLeft()
{
    if (!m_resolved) Abandon();
    Release();
}

void DGIndepNodeForAsyncPref::FailUnderSpaceLock(DamagedLoadRecord* damaged) noexcept
{
    if (m_resolved) return;
    Abandon();
    // Not loaded again: a damaged element would fail every time it is asked for.
    if (damaged && !damaged->m_entry.empty()) {
        auto& failed = m_table->m_failedLoads;
        if (failed.insert(std::move(damaged->m_entry)).inserted && failed.size() == 1)
            m_table->m_firstLoadFailure = std::move(damaged->m_text);
    }
    // The last edge drops the graph's reference, which may be the last one: hold another
    // while the edges go.
    m_refs.fetch_add(1, std::memory_order_relaxed);
    {
        RestoreThreadCSpace restore(m_table->GetCSpace());
        if (damaged) {
            // The evaluations run once more and find the object missing for good (a
            // viewer repaints, and can say so), without asking for it again.
            SignalAndDetach();
        } else {
            // Detach without invalidating; the evaluations keep what they drew meanwhile
            // and ask again the next time they run.
            while (m_dependents != nullptr) RemoveEdge(m_dependents);
        }
    }
    Release();
}

namespace {

enum class LoadEnd { Read, Damaged, ShortOfMemory };

constexpr const char* kShortOfMemory = "out of memory (loaded again when asked for)";

// Traces without allocating (what: a literal or a text already made).
template <class Text>
void TraceLoadFailure(OID oid, const Text& what) noexcept
{
    char seid[18];
    FormatSeid(oid.AsSeid(), seid);
    seid[17] = 0;
    FixedTraceStream ts;
    ts << "AsyncObjectLoader : loading " << seid << " failed : " << what << '\n';
}

} // namespace

void DGIndepNodeForAsyncPref::LoadFromStore() noexcept
{
    if (IsCancelled()) {
        Release();
        return;
    }
    PSpace* space = m_table->GetSpace();
    IPersistablePtr object;
    LoadEnd end = LoadEnd::Read;
    DamagedLoadRecord damaged;
    try {
        // Room for marking the OID failed, made before anything can fail for good.
        std::set<OID> one{m_oid};
        damaged.m_entry = one.extract(one.begin());
        m_element = space->GetLss()->GetContiguousSerialElement(m_oid.AsSeid());
        if (m_element == nullptr) throw DerefDanglingOidException(m_oid);
        if (!IsCancelled()) {
            int64_t length = 0;
            const uint8_t* buffer = m_element->GetBuffer(length);
            ReadPersistentObject(InputArchive(buffer, size_t(length)), space->GetSchema(), false, object);
            if (object.IsNull()) ThrowDeserialisationException("Bad object record : class id 0 under an OID");
            object.m_table->GetPersistObjState(object.m_object).m_oid = m_oid;
        }
    } catch (const std::bad_alloc&) {
        end = LoadEnd::ShortOfMemory;
    } catch (...) {
        // The text may have to be built: when memory is short for that too, the load
        // counts as failed for want of memory and is made again when asked for.
        end = LoadEnd::ShortOfMemory;
        try {
            try {
                throw;
            } catch (const SystemException& e) {
                if (e.GetErrorCode() == ENOMEM) throw; // the system's own want of memory
                damaged.m_text = e.Describe();
            } catch (const IException& e) {
                damaged.m_text = e.Describe();
            } catch (const std::exception& e) {
                damaged.m_text = xstring(e.what());
            } catch (...) {
                damaged.m_text = xstring("unknown failure");
            }
            end = LoadEnd::Damaged;
        } catch (...) {
        }
    }
    if (end == LoadEnd::Damaged)
        TraceLoadFailure(m_oid, damaged.m_text);
    else if (end == LoadEnd::ShortOfMemory)
        TraceLoadFailure(m_oid, kShortOfMemory);
    // The element goes as soon as it has been read: the store refuses to write an
    // element that is being read.
    if (IContiguousSerialElement* element = m_element) {
        m_element = nullptr;
        ReleaseElementNoThrow(element);
    }

    CSpace* cs = m_table->GetCSpace();
    if (end != LoadEnd::Read) {
        CSpaceLock lock(cs);
        if (end == LoadEnd::ShortOfMemory) ++m_table->m_loadsShortOfMemory;
        FailUnderSpaceLock(end == LoadEnd::Damaged ? &damaged : nullptr);
    } else if (!object.IsNull()) {
        bool drop;
        {
            CriticalSectionLock lock(m_table->StripeOf(m_oid));
            drop = IsCancelled();
            if (!drop) m_object = object;
        }
        if (drop) {
            object.Object().Destroy(object.m_object);
        } else {
            CSpaceLock lock(cs);
            IPersistablePtr mine;
            {
                CriticalSectionLock stripe(m_table->StripeOf(m_oid));
                mine = m_object;
                m_object = IPersistablePtr{};
            }
            if (!mine.IsNull()) {
                if (!m_resolved) {
                    try {
                        cs->RegisterGcObject(mine.Any());
                    } catch (...) { // out of memory: registering allocates
                        mine.Object().Destroy(mine.m_object);
                        mine = IPersistablePtr{};
                        TraceLoadFailure(m_oid, kShortOfMemory);
                        ++m_table->m_loadsShortOfMemory;
                        FailUnderSpaceLock();
                    }
                    if (!mine.IsNull()) m_table->CompleteLoad(this, mine);
                } else {
                    mine.Object().Destroy(mine.m_object);
                }
            }
        }
    }
    Release();
}

} // namespace vorn
