/*
 * Implements a persistent space's store-facing operations and their global forms. A
 * SpaceRootObject, registered with the space's CSpace and made a collector root, reports the
 * space's named roots and dirty objects when visited, so those stay reachable. Detaching it clears
 * the link in both directions. Dirtying, deletion and reachability act only on objects that
 * already have an OID. Queued deletions schedule the dirty set so that the next write-back carries
 * them. The global forms find the object's PSpace, or the thread's, and forward to the space form,
 * returning null or false when there is none.
 */
#include "vnPersistStore/SpaceOperations.h"
#include "vnObject/CSpace.h"
#include "vnObject/ObjHeader.h"
#include "vnPersistStore/PersistExceptions.h"
#include "vnPersistStore/PersistStore.h"
#include "vnPersistStore/PersistStoreTxn.h"

namespace vorn {

// ---- the space root object -----------------------------------------------------------

class SpaceRootObject : public IObjectBaseMixin<SpaceRootObject> {
public:
    explicit SpaceRootObject(PSpace* space) : m_space(space) {}
    // IObject (the rest from IObjectBaseMixin); it answers no interface.
    AnyInterface QueryInterface(const ReflectedInterface&) { return AnyInterface{nullptr, nullptr}; }
    const ReflectedClass* GetReflectedClass() const;
    void VisitObjects(IObjectVisitor& v)
    {
        // After DetachSpaceRootObject has cleared m_space, the visit reports nothing, so a
        // detached root keeps no object alive.
        if (m_space == nullptr) return;
        m_space->GetRoots().VisitObjects(v);
        m_space->GetWriteState().m_dirty.VisitDirtyObjects(v);
    }
    void DestroyObject()
    {
        // The space's pointer is cleared only while it still names this object, so destroying a
        // detached root leaves the space's current root untouched.
        if (m_space && m_space->GetWriteState().m_rootObject == this) m_space->GetWriteState().m_rootObject = nullptr;
        delete this;
    }

    PSpace* m_space;
};

namespace {
const ReflectedClass kSpaceRootClass = MakeClassRecord<SpaceRootObject>("vorn::PSpaceRootObject", 1, TypeOps{});
} // namespace

const ReflectedClass* SpaceRootObject::GetReflectedClass() const { return &kSpaceRootClass; }

SpaceRootObject* CreateSpaceRootObject(PSpace& space)
{
    // m_rootObject is set before registration, so the collector already finds the space's roots
    // and dirty objects through it on its first visit.
    auto* root = new SpaceRootObject(&space);
    space.GetWriteState().m_rootObject = root;
    space.GetCSpace()->RegisterGcObject(root->AsObject());
    space.GetCSpace()->AddGcRoot(root->AsObject());
    return root;
}

void DetachSpaceRootObject(PSpace& space)
{
    SpaceRootObject* root = space.GetWriteState().m_rootObject;
    if (root == nullptr) return;
    // Only unroots the object, without destroying it; clearing m_space means its later
    // VisitObjects and DestroyObject no longer reach the space.
    space.GetCSpace()->RemoveGcRoot(root->AsObject());
    root->m_space = nullptr;
    space.GetWriteState().m_rootObject = nullptr;
}

// ---- space operations ------------------------------------------------------------------

PersistStore* GetPersistStore(PSpace& space) { return space.GetWriteState().m_store; }

namespace {
// Dereferences p.m_table, so every caller checks IsNull first.
PersistObjState& StateOf(IPersistablePtr p) { return p.m_table->GetPersistObjState(p.m_object); }
} // namespace

void MarkPersistableAsDirtyWithoutTrace(PSpace& space, IPersistablePtr object)
{
    if (object.IsNull() || StateOf(object).m_oid.IsNull()) return;
    space.GetWriteState().m_dirty.Add(object);
}

void DeclareReachable(PSpace& space, IPersistablePtr parent, IPersistablePtr child, bool trace)
{
    if (parent.IsNull() || child.IsNull()) return;
    const OID parentOid = StateOf(parent).m_oid;
    // Only a parent that already has an OID passes persistence on; a child that already has an OID
    // keeps it.
    if (parentOid.IsNull() || !StateOf(child).m_oid.IsNull()) return;
    // The parent's low OID part is set as a hint before AllocateOid, so the allocation can place
    // the child's OID near the parent's.
    space.SetAffiliateOidLow(parentOid.m_low);
    space.MakeObjectPersistWithGivenOID(child, space.AllocateOid(), trace);
}

namespace {
void QueueDeletion(PSpace& space, IPersistablePtr object, bool subTree)
{
    if (object.IsNull()) return;
    const OID oid = StateOf(object).m_oid;
    if (oid.IsNull()) return;
    PendingDeletions& d = space.GetWriteState().m_deletions;
    // A subtree deletion covers the object and everything it reaches; the other form covers the
    // object alone.
    if (subTree) d.QueueSubTree(oid);
    else d.QueueObject(oid);
    // Queued deletions reach the store with the next write-back, like a dirty object.
    space.GetWriteState().m_dirty.Schedule();
}
} // namespace

void AsyncPermanentlyDeleteSubTree(PSpace& space, IPersistablePtr object) { QueueDeletion(space, object, true); }
void AsyncPermanentlyDeleteObject(PSpace& space, IPersistablePtr object) { QueueDeletion(space, object, false); }

void SyncPermanentlyDeleteObject(PSpace& space, IPersistablePtr object)
{
    // This check is repeated here because the deleted flag must not be set on an object without an
    // OID, even though the dirtying call also ignores such objects.
    if (object.IsNull() || StateOf(object).m_oid.IsNull()) return;
    // The dirty entry makes the writer visit the object, and the POS_DELETED flag set next tells
    // it to delete the element.
    MarkPersistableAsDirtyWithoutTrace(space, object);
    StateOf(object).m_flags |= POS_DELETED;
}

void WriteDirtyObjectsToLss(PSpace& space, bool flushToDisk)
{
    PersistStore* store = space.GetWriteState().m_store;
    if (store == nullptr) return;
    store->GetWriter().WriteGroup(&space, flushToDisk);
    // Runs after the group write, so a failure the writer recorded while writing reaches this
    // caller.
    store->GetWriter().ThrowRecordedFailure();
}

void ThrowStoreWriteFailure(PSpace& space)
{
    PersistStore* store = space.GetWriteState().m_store;
    if (store == nullptr) return;
    // The writer's recorded failure is checked first, so when both exist the write-back failure is
    // the one thrown.
    if (const std::exception_ptr f = store->GetWriter().GetRecordedFailure()) std::rethrow_exception(f);
    if (const std::exception_ptr f = store->GetLss()->GetBackgroundFailure()) std::rethrow_exception(f);
}

AnyInterface BootstrapPSpaceRoot(const ReflectedClass* cls, const char* name)
{
    // The transaction is opened outside the try block; both the catch path and the normal path
    // close it exactly once.
    PersistStoreTxn* txn = OpenPSpaceTxn(PSPACE_LOCK_EXCLUSIVE);
    AnyInterface result{nullptr, nullptr};
    try {
        PSpace* space = GetThreadPSpace();
        // Without a thread space the lookup is skipped and the root is created, but it is never
        // added as a named root.
        IPersistablePtr root = space ? space->GetRoot(name) : IPersistablePtr{};
        if (!root.IsNull()) {
            // A stored root of another class leaves the result null and nothing is created in its
            // place.
            if (root.Object().GetReflectedClass(root.m_object) == cls) result = root.Any();
        } else if (cls->CanCreate()) {
            const AnyInterface created = cls->m_factory();
            GetThreadCSpace()->RegisterGcObject(created);
            const IPersistablePtr p = QueryPersistable(created);
            // The exception passes through the catch below, which closes the transaction before
            // rethrowing.
            if (p.IsNull()) throw TypeMismatchException(cls, &kIPersistableInterface);
            p.m_table->OnCreate(p.m_object, true);
            if (space) space->AddRoot(name, created);
            result = p.Any();
        }
        // Both a found root and a created one become collector roots of the thread's CSpace.
        if (result.m_object) GetThreadCSpace()->AddGcRoot(result);
    } catch (...) {
        ClosePSpaceTxn(txn);
        throw;
    }
    ClosePSpaceTxn(txn);
    return result;
}

// ---- global forms ----------------------------------------------------------------------

PersistStore* GetAssociatedPersistStore(AnyInterface object)
{
    PSpace* space = GetAssociatedPSpace(object);
    return space ? GetPersistStore(*space) : nullptr;
}

bool ObjectsBelongToDifferentPersistStores(AnyInterface a, AnyInterface b)
{
    // Objects without a space, and spaces without a store, both yield null. So two such objects
    // compare as belonging to the same store.
    return GetAssociatedPersistStore(a) != GetAssociatedPersistStore(b);
}

OID GetOid(AnyInterface object)
{
    const IPersistablePtr p = QueryPersistable(object);
    // A non-persistable object yields a null OID.
    return p.IsNull() ? OID() : StateOf(p).m_oid;
}

void MarkPersistentAsDirtyWithoutTrace(AnyInterface object)
{
    if (PSpace* space = GetAssociatedPSpace(object)) MarkPersistableAsDirtyWithoutTrace(*space, QueryPersistable(object));
}

void DeclareReachable(AnyInterface parent, AnyInterface child, bool trace)
{
    // The parent's space serves both objects; the child's own space is not consulted.
    if (PSpace* space = GetAssociatedPSpace(parent))
        DeclareReachable(*space, QueryPersistable(parent), QueryPersistable(child), trace);
}

void AsyncPermanentlyDeleteSubTree(AnyInterface object)
{
    if (PSpace* space = GetAssociatedPSpace(object)) AsyncPermanentlyDeleteSubTree(*space, QueryPersistable(object));
}

void AsyncPermanentlyDeleteObject(AnyInterface object)
{
    if (PSpace* space = GetAssociatedPSpace(object)) AsyncPermanentlyDeleteObject(*space, QueryPersistable(object));
}

void SyncPermanentlyDeleteSubTree(AnyInterface) {}

void SyncPermanentlyDeleteObject(AnyInterface object)
{
    if (PSpace* space = GetAssociatedPSpace(object)) SyncPermanentlyDeleteObject(*space, QueryPersistable(object));
}

IPersistablePtr BindObjectGivenOid(OID oid)
{
    // The bind forms and the root functions below all use the thread's space and return null or
    // false when it has none.
    PSpace* space = GetThreadPSpace();
    return space ? space->BindObject(oid) : IPersistablePtr{};
}

IPersistablePtr BindObjectInMemoryGivenOid(OID oid)
{
    PSpace* space = GetThreadPSpace();
    return space ? space->BindObjectIfMemoryResident(oid) : IPersistablePtr{};
}

IPersistablePtr AsyncBindObjectInMemoryGivenOid(OID oid)
{
    PSpace* space = GetThreadPSpace();
    return space ? space->AsyncBind(oid) : IPersistablePtr{};
}

IPersistablePtr TryBindObjectGivenOid(OID oid)
{
    PSpace* space = GetThreadPSpace();
    return space ? space->TryBindObject(oid) : IPersistablePtr{};
}

IPersistablePtr GetPSpaceRoot(const char* name)
{
    PSpace* space = GetThreadPSpace();
    return space ? space->GetRoot(name) : IPersistablePtr{};
}

bool AddPSpaceRoot(const char* name, AnyInterface object)
{
    PSpace* space = GetThreadPSpace();
    return space ? space->AddRoot(name, object) : false;
}

bool RemovePSpaceRoot(const char* name)
{
    PSpace* space = GetThreadPSpace();
    return space ? space->RemoveRoot(name) : false;
}

} // namespace vorn
