// Test classes and a small space context: a store on the process's memory storage, its
// schema and loader, and one PSpace over a CSpace without a collector thread.
#pragma once
#include <stdexcept>
#include "vnLss/LssInterfaces.h"
#include "vnObject/CSpace.h"
#include "vnObject/ObjHeader.h"
#include "vnPersistStore/AsyncObjectLoader.h"
#include "vnPersistStore/ObjectSerialisation.h"
#include "vnPersistStore/PSpace.h"
#include "vnPersistStore/Pref.h"
#include "vnReflection/Registry.h"
#include "vnUtils/PagedBuffer.h"
#include "vnUtils/Streams.h"
#include <atomic>
#include <memory>
#include <vector>

namespace vorn::test {

// Counts the live instances of the three test classes: each constructor adds one and each
// destructor takes one away, so a test can compare it before and after to see whether objects were
// destroyed.
inline std::atomic<int> g_liveObjects{0};

// A persistable node: a value, a child reference and a payload of bytes.
class PNode {
public:
    PNode() { ++g_liveObjects; }
    ~PNode() { --g_liveObjects; }
    static const ReflectedClass s_class;

    // Both lookups go through QueryPersistableInterface, so a node answers interface queries the
    // way other persistable objects do.
    AnyInterface QueryInterface(const ReflectedInterface& ri) { return QueryPersistableInterface(this, ri); }
    AnyInterface BindInterface(const ReflectedInterface& ri) { return QueryInterface(ri); }
    const ReflectedClass* GetReflectedClass() const { return &s_class; }
    // Reports the child pref to the object visitor, so a child is reached through its parent.
    void VisitObjects(IObjectVisitor& v) { VisitPref(v, m_child); }
    void OnGarbageCollect() { OnGarbageCollectPersistable(AsAny()); }
    void DestroyObject() { delete this; }
    ObjSysState& GetSysState() { return m_sys; }
    PersistObjState& GetPersistObjState() { return m_pos; }
    // A node whose value has kWalkFails fails every walk through its prefs.
    static constexpr uint32_t kWalkFails = 0x40000000u;
    void VisitPrefs(IPrefVisitor& v)
    {
        // The test is a bit of m_value, not equality: 0x40000001 also fails, and the throw comes
        // before the child is visited.
        if (m_value & kWalkFails) throw std::runtime_error("a walk that fails");
        v.VisitPref(m_child);
    }
    bool RepresentsSubTree() const { return false; }
    // Every Serialise on a thread that sets this throws SerialiseFailed.
    struct SerialiseFailed {};
    static inline thread_local bool t_serialiseFails = false;
    // Writes a schema number of 1, then the value, the child and the payload; Deserialise must
    // read them back in exactly this order.
    void Serialise(Archive& ar) const
    {
        // Throws before any write, so nothing of this node reaches the archive.
        if (t_serialiseFails) throw SerialiseFailed{};
        ar.WriteCompressedUInt32(1);
        ar.WriteCompressedUInt32(m_value);
        // SerialisePref takes a non-const pref, while this method is const.
        SerialisePref(ar, const_cast<pref&>(m_child));
        ar.SerialiseXvector(m_payload);
    }
    InputArchive Deserialise(InputArchive in)
    {
        // Each read returns the input advanced past what it consumed, so the result is reassigned
        // at every step; the schema read expects the 1 that Serialise wrote.
        int schema;
        in = ReadSchema(in, 1, schema);
        in = ReadCompressedUInt32FromBuffer(in, m_value);
        in = DeserialisePref(in, m_child);
        return DeserialiseXvector(in, m_payload);
    }
    void OnCreate(bool) {}

    // Both handles pair this object with PNode's persistable table and differ only in their handle
    // type.
    AnyInterface AsAny() { return AnyInterface{this, &kPersistableTableOf<PNode>}; }
    IPersistablePtr AsPersistable() { return IPersistablePtr{this, &kPersistableTableOf<PNode>}; }

    ObjSysState m_sys{};
    PersistObjState m_pos;
    uint32_t m_value = 0;
    pref m_child;
    xvector<uint8_t> m_payload;
};

// A second persistable class: one 32-bit word, stored raw.
class PLeaf {
public:
    PLeaf() { ++g_liveObjects; }
    ~PLeaf() { --g_liveObjects; }
    static const ReflectedClass s_class;

    AnyInterface QueryInterface(const ReflectedInterface& ri) { return QueryPersistableInterface(this, ri); }
    AnyInterface BindInterface(const ReflectedInterface& ri) { return QueryInterface(ri); }
    const ReflectedClass* GetReflectedClass() const { return &s_class; }
    void VisitObjects(IObjectVisitor&) {}
    // PLeaf has no AsAny, so the handle is built inline here.
    void OnGarbageCollect() { OnGarbageCollectPersistable(AnyInterface{this, &kPersistableTableOf<PLeaf>}); }
    void DestroyObject() { delete this; }
    ObjSysState& GetSysState() { return m_sys; }
    PersistObjState& GetPersistObjState() { return m_pos; }
    void VisitPrefs(IPrefVisitor&) {}
    bool RepresentsSubTree() const { return false; }
    // After the schema number the word is written as four raw bytes, not compressed; Deserialise
    // reads it back with Read4FromBuffer.
    void Serialise(Archive& ar) const
    {
        ar.WriteCompressedUInt32(1);
        ar.Write4(m_word);
    }
    InputArchive Deserialise(InputArchive in)
    {
        int schema;
        in = ReadSchema(in, 1, schema);
        return Read4FromBuffer(in, m_word);
    }
    void OnCreate(bool) {}
    IPersistablePtr AsPersistable() { return IPersistablePtr{this, &kPersistableTableOf<PLeaf>}; }

    ObjSysState m_sys{};
    PersistObjState m_pos;
    uint32_t m_word = 0;
};

// A reflected class that is not persistable.
class PPlain {
public:
    PPlain() { ++g_liveObjects; }
    ~PPlain() { --g_liveObjects; }
    static const ReflectedClass s_class;
    // Returns an empty interface for every query, so no persistable interface is ever found on
    // this class.
    AnyInterface QueryInterface(const ReflectedInterface&) { return AnyInterface{nullptr, nullptr}; }
    AnyInterface BindInterface(const ReflectedInterface& ri) { return QueryInterface(ri); }
    const ReflectedClass* GetReflectedClass() const { return &s_class; }
    void VisitObjects(IObjectVisitor&) {}
    void OnGarbageCollect() {}
    void DestroyObject() { delete this; }
    ObjSysState& GetSysState() { return m_sys; }
    AnyInterface AsAny() { return AnyInterface{this, &kIObjectTableOf<PPlain>}; }
    ObjSysState m_sys{};
};

// Fills in only the name, size and factory; every other field of the record is zero or null.
inline constexpr ReflectedClass MakeClassRecord(const char* name, int32_t size, ClassFactory factory)
{
    return ReflectedClass{1, name, size, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, 0, 0, nullptr, factory, TypeOps{}};
}
// PNode and PLeaf get persistable factories, PPlain a plain object factory, and kAbstractClass
// none.
inline const ReflectedClass PNode::s_class = MakeClassRecord("vorn::test::PNode", sizeof(PNode), &NewPersistableFactory<PNode>);
inline const ReflectedClass PLeaf::s_class = MakeClassRecord("vorn::test::PLeaf", sizeof(PLeaf), &NewPersistableFactory<PLeaf>);
inline const ReflectedClass PPlain::s_class = MakeClassRecord("vorn::test::PPlain", sizeof(PPlain), &NewObjectFactory<PPlain>);
// Known by name but without a factory.
inline const ReflectedClass kAbstractClass = MakeClassRecord("vorn::test::PAbstract", 8, nullptr);

inline void RegisterTestClasses()
{
    // A function-local static runs its initialiser once, so each SpaceContext can call this
    // without registering a class twice.
    static const bool once = [] {
        for (const ReflectedClass* c : {&PNode::s_class, &PLeaf::s_class, &PPlain::s_class, &kAbstractClass})
            RegisterReflectedItem(c->GetName(), GetReflectedClassRegistry(), c);
        return true;
    }();
    (void)once;
}

// The bytes that write produces through an archive.
template <class F>
std::vector<uint8_t> ArchiveBytes(F&& write)
{
    // The archive's scope ends before m_bytes is read, so whatever it writes on destruction is in
    // the result.
    VectorOutputStream out;
    {
        Archive ar(&out);
        write(ar);
    }
    return out.m_bytes;
}

inline InputArchive InputOf(const std::vector<uint8_t>& v) { return InputArchive(v.data(), v.size()); }

// One store, schema, loader and space; the thread's spaces are set while it lives.
class SpaceContext {
public:
    // fresh: a new store on the memory storage; otherwise the one left by the last
    // context, with the schema given (as a stored class-id map).
    explicit SpaceContext(bool fresh = true, const std::vector<uint8_t>* storedClassIds = nullptr, bool startLoader = true)
    {
        RegisterTestClasses();
        bool created = false;
        LssSettings settings;
        // Segments of 0x10000 = 65536 bytes.
        settings.m_segmentSize = 0x10000;
        // A fresh context recreates the storage; otherwise it reopens what the previous context
        // left there.
        m_lss = OpenLSS("memfile", nullptr, &created, fresh ? OM_CREATE_ALWAYS : OM_OPEN_EXISTING, &settings);
        // The stored map is read before the space is built, so the space decodes objects with the
        // stored class ids; the dirty result is not used.
        if (storedClassIds) {
            bool dirty = false;
            m_schema.m_classIds.Read(InputOf(*storedClassIds), nullptr, dirty);
        }
        // Without startLoader the loader stays stopped; the destructor still calls Stop.
        if (startLoader) m_loader.Start();
        m_cspace = CreateCSpace(false, GCThreadFn{});
        // A fresh store allocates a new high part and a roots OID under it, and fresh tells the
        // PSpace the store is new; a reopened store allocates nothing and rebuilds the roots OID
        // from kSeidCounterStart.
        const OidHigh high = fresh ? m_lss->AllocateSeidHigh() : kSeidCounterStart;
        if (fresh) m_rootsOid = OID(m_lss->AllocateSeid(high));
        else m_rootsOid = OID(kSeidCounterStart, high);
        m_space = std::make_unique<PSpace>(m_lss, &m_schema, &m_loader, m_cspace, xstring("P"), m_rootsOid, fresh);
        // Saves the thread's current spaces, so the destructor can restore them and contexts can
        // nest.
        m_savedC = GetThreadCSpace();
        m_savedP = GetThreadPSpace();
        SetThreadCSpace(m_cspace);
        SetThreadPSpace(m_space.get());
    }
    // Tears down in reverse order of creation: the space goes before the loader is stopped, and
    // the CSpace before the store is closed.
    ~SpaceContext()
    {
        SetThreadCSpace(m_savedC);
        SetThreadPSpace(m_savedP);
        m_space.reset(); // waits for the loads
        m_loader.Stop();
        m_cspace->Destroy();
        m_lss->Close();
    }

    PSpace& Space() { return *m_space; }
    CSpace* CS() { return m_cspace; }

    // A new node registered with the space.
    PNode* NewNode(uint32_t value, size_t payload = 0)
    {
        // Payload bytes are i*7+value truncated to 8 bits: value 3 with a payload of 3 gives 3,
        // 10, 17.
        auto* n = new PNode;
        n->m_value = value;
        for (size_t i = 0; i < payload; ++i) n->m_payload.push_back(uint8_t(i * 7 + value));
        // Registering the node puts it under the CSpace's collection.
        m_cspace->RegisterGcObject(n->AsAny());
        return n;
    }
    // Writes objects (each under its own OID) in one transaction.
    void Write(std::initializer_list<IPersistablePtr> objects)
    {
        // Each object is stored under the OID already in its PersistObjState; NewNode sets none,
        // so callers must set it first. The archive is flushed and destroyed before its stream is
        // closed.
        ILssTransaction* txn = m_lss->OpenTransaction();
        for (IPersistablePtr p : objects) {
            const OID oid = p.m_table->GetPersistObjState(p.m_object).m_oid;
            ICloseableOutputStream* s = txn->WriteSerialElement(oid.m_low, oid.m_high);
            {
                Archive ar(s);
                WritePersistentObject(ar, m_schema, p);
                ar.Flush();
            }
            s->Close();
        }
        txn->Close();
    }
    // Writes raw bytes under an OID.
    void WriteRaw(OID oid, const std::vector<uint8_t>& bytes)
    {
        // Stores the bytes as they are, with no serialisation, so a test can place bytes under an
        // OID that no object wrote.
        ILssTransaction* txn = m_lss->OpenTransaction();
        ICloseableOutputStream* s = txn->WriteSerialElement(oid.m_low, oid.m_high);
        s->WriteStream(bytes.data(), ssize_t(bytes.size()));
        s->Close();
        txn->Close();
    }
    // The schema's class-id map as bytes, in the form a later SpaceContext(false, &bytes) reads
    // back.
    std::vector<uint8_t> StoredClassIds()
    {
        return ArchiveBytes([&](Archive& ar) { m_schema.m_classIds.Write(ar); });
    }

    ILogStructuredStore* m_lss = nullptr;
    PersistSchema m_schema;
    AsyncObjectLoader m_loader;
    CSpace* m_cspace = nullptr;
    OID m_rootsOid;
    std::unique_ptr<PSpace> m_space;
    CSpace* m_savedC = nullptr;
    PSpace* m_savedP = nullptr;
};

// An observed computation that asks for one object asynchronously each time it runs.
class Asker final : public DGDepNode {
public:
    explicit Asker(PSpace& space, OID oid = OID()) : m_oid(oid), m_space(space)
    {
        // Marking itself an observer and propagating that makes the node observed, so it is
        // recomputed.
        m_flags |= DG_OBSERVER;
        PropagateObserved(this);
    }
    ~Asker() override { LoseInterest(); }
    // Drops its dependencies (its interest in the object).
    void LoseInterest()
    {
        // Clearing the flag and its dependencies drops its interest in the object; the destructor
        // does the same.
        m_flags &= ~DG_OBSERVER;
        ClearDependencies(this);
    }
    void VisitObjects(IObjectVisitor&) override {}
    bool IsInvalid() const { return (m_flags & DG_INVALID) != 0; }

    OID m_oid;
    IPersistablePtr m_got;
    int m_runs = 0;

protected:
    bool Recompute() override
    {
        // Each run is counted and binds m_oid asynchronously, keeping whatever the bind returns in
        // m_got.
        ++m_runs;
        m_got = m_space.AsyncBind(m_oid);
        return true;
    }

private:
    PSpace& m_space;
};

} // namespace vorn::test
