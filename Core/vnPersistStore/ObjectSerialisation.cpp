/*
 * Writes and reads persistent object records: a compressed class id, kNullClassId for a null
 * object, followed by the object's own serialised bytes. Reading creates the object through its
 * class factory, may register it with the thread's CSpace, and deserialises it with the schema
 * reachable through GetReadingSchema. Both directions store the record's byte count as the
 * object's evictable size. LoadPersistentObject reads the element under an OID and writes that OID
 * into the object.
 */
#include "vnPersistStore/ObjectSerialisation.h"
#include "vnObject/CSpace.h"
#include "vnObject/ObjHeader.h"
#include "vnPersistStore/PersistExceptions.h"
#include "vnPersistStore/PersistLayout.h"
#include "vnUtils/Trace.h"
#include <limits>

namespace vorn {

namespace {

// Sizes above INT32_MAX are stored as INT32_MAX; for example, 3,000,000,000 bytes gives
// 2,147,483,647.
int32_t ClampedSize(int64_t n) { return n > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : int32_t(n); }

} // namespace

void WritePersistentObject(Archive& ar, PersistSchema& schema, IPersistablePtr object)
{
    if (object.IsNull()) {
        ar.WriteCompressedUInt32(kNullClassId);
        return;
    }
    const IObjectTable& t = object.Object();
    const ReflectedClass* cls = t.GetReflectedClass(object.m_object);
    ar.WriteCompressedUInt32(uint32_t(schema.GetCid(cls)));
    // Taken after the class id is written, so the stored size counts only the object's own bytes.
    const int64_t before = ar.GetNumBytesWritten();
    object.m_table->Serialise(object.m_object, ar);
    StoreEvictableSize(t.GetSysState(object.m_object), ClampedSize(ar.GetNumBytesWritten() - before));
}

namespace {

// Thread-local, so reads on different threads each see their own schema.
thread_local PersistSchema* t_readingSchema = nullptr;

// Names the schema of the record being read for the scope; nested reads restore the
// outer one.
class ReadingSchemaScope {
public:
    explicit ReadingSchemaScope(PersistSchema& schema) : m_saved(t_readingSchema) { t_readingSchema = &schema; }
    ~ReadingSchemaScope() { t_readingSchema = m_saved; }
    ReadingSchemaScope(const ReadingSchemaScope&) = delete;
    ReadingSchemaScope& operator=(const ReadingSchemaScope&) = delete;
private:
    PersistSchema* m_saved;
};

} // namespace

PersistSchema* GetReadingSchema() { return t_readingSchema; }

InputArchive ReadPersistentObject(InputArchive in, PersistSchema& schema, bool registerObject, IPersistablePtr& out)
{
    out = IPersistablePtr{};
    uint32_t cid;
    in = ReadCompressedUInt32FromBuffer(in, cid);
    if (cid == kNullClassId) return in;
    // Ids above INT32_MAX are rejected before the narrowing cast to int32_t.
    if (cid > uint32_t(std::numeric_limits<int32_t>::max())) throw BadCidException(int32_t(cid));
    const ReflectedClass* cls = schema.m_classIds.GetClass(int32_t(cid));
    if (!cls->CanCreate()) throw ReflectedClassNotFoundException(xstring(cls->GetName()));

    const AnyInterface created = cls->m_factory();
    if (created.m_object == nullptr) throw ReflectedClassNotFoundException(xstring(cls->GetName()));
    const IObjectTable& t = *static_cast<const IObjectTable*>(created.m_table);
    if (registerObject) {
        CSpace* space = GetThreadCSpace();
        if (space == nullptr) {
            // The object is not registered yet, so nobody else would free it.
            t.Destroy(created.m_object);
            throw ProgrammingErrorException("reading a persistent object needs a thread CSpace");
        }
        space->RegisterGcObject(created);
    }
    try {
        const IPersistablePtr p = QueryPersistable(created);
        if (p.IsNull()) throw TypeMismatchException(cls, &kIPersistableInterface);
        const uint8_t* start = in.Ptr();
        // Set before Deserialise, so nested reads inside it see this schema; the outer one comes
        // back even on a throw.
        ReadingSchemaScope reading(schema);
        in = p.m_table->Deserialise(p.m_object, in);
        StoreEvictableSize(t.GetSysState(created.m_object), ClampedSize(in.Ptr() - start));
        out = p;
    } catch (...) {
        // A registered object already belongs to the CSpace's collector, so only an unregistered
        // one is destroyed here.
        if (!registerObject) t.Destroy(created.m_object);
        throw;
    }
    return in;
}

void ReleaseElementNoThrow(IContiguousSerialElement* element) noexcept
{
    try {
        element->Release();
    } catch (...) {
        FixedTraceStream ts;
        // Release failures are traced and swallowed to keep the noexcept promise.
        ts << "Releasing a serial element failed : " << std::current_exception() << '\n';
    }
}

IPersistablePtr LoadPersistentObject(ILogStructuredStore* lss, PersistSchema& schema, OID oid)
{
    IPersistablePtr p;
    const bool found = ReadSerialElement(lss, oid.AsSeid(), [&](InputArchive in) {
        ReadPersistentObject(in, schema, true, p);
        if (p.IsNull()) ThrowDeserialisationException("Bad object record : class id 0 under an OID");
    });
    // A missing element gives a null result rather than throwing.
    if (!found) return p;
    // ReadPersistentObject is not given the OID, so it is written into the object's persistent
    // state only here.
    p.m_table->GetPersistObjState(p.m_object).m_oid = oid;
    return p;
}

} // namespace vorn
