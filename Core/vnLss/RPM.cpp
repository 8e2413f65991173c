/*
 * Maps each seid to the position of its packet through a tree with one level per seid byte. The
 * root (level 7) and interior nodes consume the SeidHigh bytes down to one level-3 node per space,
 * which holds that space's next SeidLow counter. Levels 2 to 0 consume the low bytes, and leaves
 * hold element positions. A prefix whose lower bytes are zero names a node, and its parent's entry
 * holds where that node's own packet lies. Nodes load lazily from their packets and are marked
 * dirty up to the root on change. Writing stores each child before its parent, so the parent's
 * entry is current.
 */
#include "vnLss/RPM.h"
#include "vnLss/SUT.h"
#include "vnLss/LogFormat.h"
#include "vnUtils/Exceptions.h"
#include "vnUtils/Streams.h"
#include "vnUtils/TextWriter.h"
#include "vnUtils/Trace.h"
#include <cstdio>
#include <cstring>
#include <memory>

namespace vorn {

namespace {

[[noreturn]] void ThrowCorrupt(const char* what)
{
    xstring m("LSS is corrupt : ");
    m += what;
    throw CorruptLSSException(m);
}

// Closes a packet on every way out.
struct PacketCloser {
    IRpmPacketReader* m_reader;
    RpmPacket& m_packet;
    ~PacketCloser() { m_reader->ClosePacket(m_packet); }
};

// Zero bytes end a path in Walk and index 0 is never a slot, so a zero byte of the hint becomes 1
// to give a usable path.
uint8_t ByteOrOne(uint32_t v, int i)
{
    const uint8_t b = uint8_t(v >> (8 * i));
    return b ? b : 1;
}

} // namespace

// ---------------------------------------------------------------------------------
// RPMNode

void RPMNode::MarkDirty()
{
    // Stops at the first node already dirty, because its ancestors are dirty too; WritePackets
    // relies on this to skip clean subtrees whole.
    for (RPMNode* n = this; n && !n->m_isDirty; n = n->m_parent) n->m_isDirty = true;
}

void RPMNode::RaiseMaxIndex(int i)
{
    if (m_maxIndex < i) {
        m_maxIndex = i;
        MarkDirty();
    }
}

void RPMNode::Clear()
{
    for (RpmPosition& e : m_entries) e = RpmPosition();
    m_maxIndex = 0;
    m_isDirty = false;
    m_totalPacketSize = 0;
    m_nextNode = 0;
    m_numAllocations = 0;
}

// Only slots 1 to m_maxIndex go out, each as segment then offset. Writing the image makes the node
// clean, and subclasses append their counter after these fields.
void RPMNode::Serialise(Archive& ar)
{
    ar.Write4(uint32_t(kSchema));
    ar.Write4(uint32_t(m_maxIndex));
    for (int i = 1; i <= m_maxIndex; ++i) {
        ar.Write4(uint32_t(m_entries[i].m_segmentId));
        ar.Write4(uint32_t(m_entries[i].m_offset));
    }
    ar.Write4(m_nextNode);
    ar.Write4(uint32_t(m_numAllocations));
    m_isDirty = false;
}

InputArchive RPMNode::Deserialise(InputArchive ar)
{
    // Eight bytes cover schema and entry count. Images older than schema 2 lack the next-node
    // hint, and those older than schema 3 lack the allocation count; both then stay 0.
    if (ar.Remaining() < 8) ThrowCorrupt("RPM node image too short");
    int32_t schema, maxIndex;
    ar = Read4FromBuffer(ar, schema);
    if (schema < 1 || schema > kSchema) {
        char m[80];
        std::snprintf(m, sizeof m, "Bad schema (%d) - should be between 1 and %d", schema, kSchema);
        ThrowDeserialisationException(m);
    }
    ar = Read4FromBuffer(ar, maxIndex);
    if (maxIndex < 0 || maxIndex > kMaxIndex) ThrowCorrupt("RPM node entry count out of range");
    // For schema 3 with 10 entries this needs 80 + 4 + 4 bytes, plus ExtraBytes() for whatever a
    // subclass appends.
    const size_t need = size_t(maxIndex) * 8 + (schema >= 2 ? 4 : 0) + (schema >= 3 ? 4 : 0) + size_t(ExtraBytes());
    if (ar.Remaining() < need) ThrowCorrupt("RPM node entries exceed its image");

    const int32_t numSegments = m_root->m_sut->GetNumSegments();
    const int32_t segmentSize = m_root->m_sut->GetSegmentSize();
    RpmPosition entries[256];
    for (int i = 1; i <= maxIndex; ++i) {
        RpmPosition p;
        ar = Read4FromBuffer(ar, p.m_segmentId);
        ar = Read4FromBuffer(ar, p.m_offset);
        // A zero segment marks an empty slot whatever offset was stored. A used slot must lie in a
        // real segment with room for a packet header.
        if (p.m_segmentId == 0) {
            p.m_offset = 0;
        } else if (p.m_segmentId < 0 || p.m_segmentId >= numSegments || p.m_offset < 0 ||
                   p.m_offset > segmentSize - kPacketHeaderBytes) {
            ThrowCorrupt("RPM node entry points outside the store's segments");
        }
        entries[i] = p;
    }
    uint32_t nextNode = 0;
    int32_t numAllocations = 0;
    if (schema >= 2) ar = Read4FromBuffer(ar, nextNode);
    if (schema >= 3) ar = Read4FromBuffer(ar, numAllocations);
    // Entries are decoded into a local array and copied in only after every check has passed, so a
    // corrupt image leaves the node as it was.
    std::memcpy(m_entries, entries, sizeof entries);
    m_maxIndex = maxIndex;
    m_nextNode = nextNode;
    m_numAllocations = numAllocations;
    return ar;
}

void RPMNode::Write(TextWriter& w)
{
    w << "m_level = " << m_level << "\n";
    w << "m_index = " << m_index << "\n";
    w << "m_seid = " << m_seid << "\n";
    w << "m_isDirty = " << m_isDirty << "\n";
    w << "m_totalPacketSize = " << m_totalPacketSize << "\n";
    w << "m_maxIndex = " << m_maxIndex << "\n";
}

void RPMNode::WriteOwnPacket(IRpmPacketWriter& w)
{
    TraceIndenter indent(2);
    IOutputStream& out = w.BeginNodePacket(m_seid);
    RpmPosition pos;
    int32_t size = 0;
    try {
        {
            Archive ar(&out);
            Serialise(ar);
            ar.Flush();
        }
        w.EndNodePacket(pos, size);
    } catch (...) {
        // Serialise has already cleared the flag by this point, so it is set again here.
        m_isDirty = true; // not written: it must not be dropped as clean
        w.GiveUpNodePacket();
        throw;
    }
    // Only once the packet is complete does the parent's entry move to it, with utilisation
    // shifted from the old packet to the new one.
    m_root->SetNodePositionLocked(this, size, pos);
}

// ---------------------------------------------------------------------------------
// RPM0

void RPM0::Clear()
{
    RPMNode::Clear();
    m_stamp = 0;
}

void RPM0::WritePackets(IRpmPacketWriter& w)
{
    if (m_isDirty) WriteOwnPacket(w);
}

bool RPM0::ClearEntry(int index)
{
    // Returns false for a slot that is already empty, so nothing is marked dirty.
    if (m_entries[index].m_segmentId == 0) return false;
    m_entries[index] = RpmPosition();
    MarkDirty();
    return true;
}

// ---------------------------------------------------------------------------------
// RPMi

RPMi::~RPMi() { DeleteChildren(); }

void RPMi::DeleteChildren()
{
    for (RPMNode*& c : m_children) {
        delete c;
        c = nullptr;
    }
}

void RPMi::Clear()
{
    DeleteChildren();
    RPMNode::Clear();
}

bool RPMi::Trim(uint64_t threshold)
{
    bool anyLeft = false;
    for (int i = 1; i <= kMaxIndex; ++i) {
        RPMNode*& c = m_children[i];
        if (!c) continue;
        // A child is deleted when its own Trim allows it. This node reports itself trimmable only
        // when it is clean and no loaded child remains, so dirty nodes and the paths to them stay
        // in memory.
        if (c->Trim(threshold)) {
            delete c;
            c = nullptr;
        } else {
            anyLeft = true;
        }
    }
    return !m_isDirty && !anyLeft;
}

void RPMi::WritePackets(IRpmPacketWriter& w)
{
    // A clean node has no dirty descendant, so its whole subtree is skipped. Children go first
    // because each child's write changes this node's entry for it.
    if (!m_isDirty) return;
    for (int i = 1; i <= kMaxIndex; ++i)
        if (m_children[i]) m_children[i]->WritePackets(w);
    WriteOwnPacket(w);
}

void RPMi::DumpSeidAllocation(TextWriter& w)
{
    for (int i = 1; i <= m_maxIndex; ++i)
        if (RPMNode* c = GetChild(i)) c->DumpSeidAllocation(w);
}

bool RPMi::ClearEntry(int index)
{
    if (!m_children[index] && m_entries[index].m_segmentId == 0) return false;
    // GetChild loads the child from its packet if needed, so that its packet size can leave the
    // utilisation of the segment named by this slot before the subtree is dropped.
    RPMNode* child = GetChild(index);
    if (m_entries[index].m_segmentId != 0 && child && child->m_totalPacketSize != 0)
        m_root->m_sut->AddUtilisation(m_entries[index].m_segmentId, -child->m_totalPacketSize);
    delete child;
    m_children[index] = nullptr;
    m_entries[index] = RpmPosition();
    MarkDirty();
    return true;
}

RPMNode* RPMi::NewChild(int i)
{
    // The child's prefix is this node's with byte m_level set to i. Level 1 makes leaves (level
    // 0), and level 4 makes a space node (level 3) with its SeidLow counter; any other level makes
    // an interior node one level down.
    const Seid prefix = m_seid.WithByte(m_level, uint8_t(i));
    if (m_level == 1) return new RPM0(m_root, this, i, prefix);
    if (m_level == 4) return new RPM3(m_root, this, i, prefix);
    return new RPMi(m_root, this, i, m_level - 1, prefix);
}

RPMNode* RPMi::GetChild(int i)
{
    if (m_children[i]) return m_children[i];
    const RpmPosition pos = m_entries[i];
    if (pos.m_segmentId == 0) return nullptr;
    RpmPacket packet;
    m_root->m_reader->OpenPacket(pos, packet);
    // Closes the packet on every path, including the throws below.
    PacketCloser closer{m_root->m_reader, packet};
    const Seid expected = m_seid.WithByte(m_level, uint8_t(i));
    if (packet.m_seid != expected) throw CorruptLSSException(xstring("Seid doesn't match in packet header"));
    if (packet.m_length < 0 || (packet.m_length > 0 && !packet.m_payload)) ThrowCorrupt("Bad packet header");
    // The node is held by unique_ptr until it is decoded, so a corrupt image frees it instead of
    // caching it.
    std::unique_ptr<RPMNode> child(NewChild(i));
    // The packet's full size is kept so that it can leave the utilisation table when the node is
    // rewritten or removed.
    child->m_totalPacketSize = PacketSize(packet.m_hasNext ? PF_HAS_NEXT : 0, packet.m_length);
    child->Deserialise(InputArchive(packet.m_payload, size_t(packet.m_length)));
    m_children[i] = child.release();
    return m_children[i];
}

RPMNode* RPMi::GetOrCreateChild(int i)
{
    if (RPMNode* c = GetChild(i)) return c;
    // A new child exists only in memory, and its slot's position stays empty until its packet is
    // written. The index is raised so that serialisation covers the slot.
    RaiseMaxIndex(i);
    m_children[i] = NewChild(i);
    return m_children[i];
}

RPMNode* RPMi::AppendChild()
{
    // Returns null when every index up to kMaxIndex is in use; otherwise it takes the slot just
    // above m_maxIndex.
    if (m_maxIndex >= kMaxIndex) return nullptr;
    MarkDirty();
    ++m_maxIndex;
    RPMNode*& c = m_children[m_maxIndex];
    delete c; // nothing can be there: the slot lies above every used index
    c = NewChild(m_maxIndex);
    return c;
}

// ---------------------------------------------------------------------------------
// RPM3

void RPM3::Clear()
{
    RPMi::Clear();
    m_nextSeidLow = kSeidCounterStart;
}

void RPM3::Serialise(Archive& ar)
{
    RPMNode::Serialise(ar);
    ar.Write4(m_nextSeidLow);
}

InputArchive RPM3::Deserialise(InputArchive ar)
{
    ar = RPMNode::Deserialise(ar);
    uint32_t v;
    ar = Read4FromBuffer(ar, v);
    // The space's counter follows the base fields in the image and must be a valid counter value.
    if (!IsValidSeidLowCounter(v)) ThrowCorrupt("bad SeidLow counter in RPM node");
    m_nextSeidLow = v;
    return ar;
}

void RPM3::DumpSeidAllocation(TextWriter& w)
{
    w << "    Next seid low = ";
    WriteHexLower(w, m_nextSeidLow);
    w << " for seidHigh = ";
    WriteHexLower(w, m_seid.m_high);
    w << "\n";
}

void RPM3::Write(TextWriter& w)
{
    RPMNode::Write(w);
    w << "m_nextSeidLow = ";
    WriteHexLower(w, m_nextSeidLow);
    w << "\n";
}

// ---------------------------------------------------------------------------------
// RPM7

RPM7::RPM7(SUT* sut, IRpmPacketReader* reader) : RPMi(this, nullptr, 0, 7, Seid()), m_sut(sut), m_reader(reader) {}

RPM7::~RPM7() { DeleteChildren(); }

void RPM7::Clear()
{
    Lock lock(m_lock);
    RPMi::Clear();
    m_nextSeidHigh = kSeidCounterStart;
}

void RPM7::Serialise(Archive& ar)
{
    Lock lock(m_lock);
    RPMNode::Serialise(ar);
    ar.Write4(m_nextSeidHigh);
}

InputArchive RPM7::Deserialise(InputArchive ar)
{
    Lock lock(m_lock);
    // The root is cleared before decoding and again on failure, so a bad image never leaves part
    // of a tree behind.
    Clear();
    try {
        ar = RPMNode::Deserialise(ar);
        uint32_t v;
        ar = Read4FromBuffer(ar, v);
        if (!IsValidSeidHighCounter(v)) ThrowCorrupt("bad SeidHigh counter in RPM root");
        m_nextSeidHigh = v;
    } catch (...) {
        Clear();
        throw;
    }
    return ar;
}

void RPM7::Write(TextWriter& w)
{
    Lock lock(m_lock);
    RPMNode::Write(w);
    w << "m_nextSeidHigh = ";
    WriteHexLower(w, m_nextSeidHigh);
    w << "\n";
}

RPMNode* RPM7::Walk(Seid seid, bool create, int& index)
{
    // A seid whose top byte is zero has no path and is never in the map.
    if (seid.Byte(7) == 0) return nullptr;
    RPMNode* node = this;
    for (int level = 7;; --level) {
        const int b = seid.Byte(level);
        // The descent ends at level 0 or where the next lower byte is zero. For Seid(0,
        // 0x01020304) it goes through children 1, 2 and 3, then ends at the level-4 node with
        // index 4: that entry holds the space node's packet.
        if (level == 0 || seid.Byte(level - 1) == 0) {
            index = b;
            break;
        }
        RPMi* in = node->AsInterior();
        node = create ? in->GetOrCreateChild(b) : in->GetChild(b);
        if (!node) return nullptr;
    }
    // Each leaf reached is stamped with a fresh value of m_accessCounter, the counter from which
    // TrimNodeCache derives its threshold.
    if (node->m_level == 0) static_cast<RPM0*>(node)->m_stamp = ++m_accessCounter;
    return node;
}

RpmPosition RPM7::Lookup(Seid seid, bool reserve)
{
    Lock lock(m_lock);
    int index = 0;
    RPMNode* node = Walk(seid, false, index);
    if (!node) return RpmPosition();
    const RpmPosition pos = node->m_entries[index];
    // With reserve, the segment of a found packet is passed to the SUT's Reserve while the lock is
    // still held.
    if (reserve && !pos.IsEmpty()) m_sut->Reserve(pos.m_segmentId);
    return pos;
}

void RPM7::CheckPosition(int32_t segmentId, int32_t offset)
{
    // Segment 0 means an empty slot, so only 1 to GetNumSegments()-1 are real places. The offset
    // must leave room for a packet header.
    if (segmentId <= 0 || segmentId >= m_sut->GetNumSegments() || offset < 0 ||
        offset > m_sut->GetSegmentSize() - kPacketHeaderBytes)
        ThrowCorrupt("position outside the store's segments");
}

void RPM7::SetPosition(Seid seid, int32_t segmentId, int32_t offset)
{
    Lock lock(m_lock);
    // A valid overflow seid is accepted, as is any non-null seid that IsSeidPrefix accepts.
    if (!IsValidOverflowSeid(seid) && (!IsSeidPrefix(seid) || seid.IsNull())) ThrowCorrupt("bad seid for the RPM");
    CheckPosition(segmentId, offset);
    // Placing a seid directly pushes the counters past it: the root's SeidHigh counter for a
    // non-overflow high, and the space's SeidLow counter for a leaf entry. Each node is dirtied
    // only when its counter actually moved.
    if (!(seid.m_high & kSeidOverflowBit) && AdvanceSeidHighPast(m_nextSeidHigh, seid.m_high)) MarkDirty();
    int index = 0;
    RPMNode* node = Walk(seid, true, index);
    if (node->m_level == 0) {
        // A leaf's third ancestor is its space node: leaf, then level 1, level 2, level 3.
        RPM3* space = static_cast<RPM3*>(node->m_parent->m_parent->m_parent);
        if (AdvanceSeidLowPast(space->m_nextSeidLow, seid.m_low)) space->MarkDirty();
    }
    const RpmPosition pos{segmentId, offset};
    // Setting the same position again changes nothing and dirties nothing.
    if (node->m_entries[index] == pos) return;
    node->m_entries[index] = pos;
    node->MarkDirty();
    node->RaiseMaxIndex(index);
}

bool RPM7::RemovePosition(Seid seid)
{
    Lock lock(m_lock);
    int index = 0;
    RPMNode* node = Walk(seid, false, index);
    if (!node) return false;
    return node->ClearEntry(index);
}

RPM3* RPM7::Space(SeidHigh space)
{
    // Every byte of a space must be nonzero, because a zero byte would end its path. Missing nodes
    // on the path are created, so asking about an unused space builds it in memory.
    if (!AllBytesNonZero(space)) ThrowProgrammingError("RPM : invalid seid space");
    RPMNode* n = this;
    for (int level = 7; level >= 4; --level) n = n->AsInterior()->GetOrCreateChild(Seid(0, space).Byte(level));
    return static_cast<RPM3*>(n);
}

SeidHigh RPM7::AllocateSeidHigh()
{
    TraceIndenter indent(2);
    Lock lock(m_lock);
    SeidHigh h;
    if (!TakeNextSeidHigh(m_nextSeidHigh, h)) ThrowSeidSpaceOverflow();
    // The SeidHigh counter is part of the root's image, so the root turns dirty.
    MarkDirty();
    return h;
}

uint32_t RPM7::GetNextSeidHigh()
{
    Lock lock(m_lock);
    return m_nextSeidHigh;
}

Seid RPM7::AllocateSeid(SeidHigh space)
{
    TraceIndenter indent(2);
    Lock lock(m_lock);
    RPM3* s = Space(space);
    SeidLow low;
    if (!TakeNextSeidLow(s->m_nextSeidLow, low)) ThrowSeidSpaceOverflow();
    // The counter lives in the space node's image; marking that node dirty carries the change up
    // to the root.
    s->MarkDirty();
    return Seid(low, space);
}

Seid RPM7::AllocateOverflowSeid(SeidHigh space) { return AllocateSeid(space | kSeidOverflowBit); }

SeidLow RPM7::GetNextSeidLow(SeidHigh space)
{
    TraceIndenter indent(2);
    Lock lock(m_lock);
    return Space(space)->m_nextSeidLow;
}

void RPM7::GetSeidLowsInSpace(xvector<SeidLow>& out, SeidHigh space)
{
    Lock lock(m_lock);
    RPM3* s = Space(space);
    for (int i = 1; i <= s->m_maxIndex; ++i) {
        RPMi* n2 = s->GetChild(i) ? s->GetChild(i)->AsInterior() : nullptr;
        if (!n2) continue;
        for (int j = 1; j <= n2->m_maxIndex; ++j) {
            RPMi* n1 = n2->GetChild(j) ? n2->GetChild(j)->AsInterior() : nullptr;
            if (!n1) continue;
            for (int k = 1; k <= n1->m_maxIndex; ++k) {
                RPMNode* leaf = n1->GetChild(k);
                if (!leaf) continue;
                for (int l = 1; l <= leaf->m_maxIndex; ++l)
                    if (leaf->HasEntry(l)) out.push_back(SeidLow(i) << 24 | SeidLow(j) << 16 | SeidLow(k) << 8 | SeidLow(l));
            }
        }
    }
}

// The node a packing hint names (a SeidLow prefix of the given level under the space),
// when it exists and the hint is well formed.
RPMNode* RPM7::FindHinted(RPM3* space, uint32_t prefix, int level)
{
    // A zero hint means none was stored. Otherwise bytes 3 down to level must be set and lower
    // bytes zero; with level 1, bytes 3, 2 and 1 are set and the walk ends at a leaf.
    if (prefix == 0) return nullptr;
    const Seid p(prefix, 0);
    for (int i = 0; i <= 3; ++i) {
        const bool mustBeSet = i > level - 1; // bytes 3 .. level are the path
        if ((p.Byte(i) != 0) != mustBeSet) return nullptr;
    }
    RPMNode* n = space;
    for (int b = 3; b >= level && n; --b) n = n->AsInterior()->GetChild(p.Byte(b));
    return n;
}

RPM0* RPM7::AllocateInLeafNear(RPM3* space, SeidLow near, int& index)
{
    // The preferred leaf follows near's low bytes, with zeros turned into 1, and it is created
    // with its parents if missing.
    RPMi* n2 = space->GetOrCreateChild(ByteOrOne(near, 3))->AsInterior();
    RPMi* n1 = n2->GetOrCreateChild(ByteOrOne(near, 2))->AsInterior();
    RPMNode* n0 = n1->GetOrCreateChild(ByteOrOne(near, 1));
    RPMNode* target = nullptr;
    // If the preferred leaf has room it is used. Otherwise the code tries the leaf named by its
    // hint, then a node with room one or two levels up, and finally a new level-2 node. Each full
    // node's m_nextNode is set to the node appended below it, so the next allocation near the same
    // seid finds it directly.
    if (n0->m_maxIndex != kMaxIndex) {
        n0->CountAllocation();
        target = n0;
    } else {
        RPMNode* e = FindHinted(space, n0->m_nextNode, 1);
        if (e && e->m_maxIndex != kMaxIndex && (e->m_maxIndex < 77 || e->m_numAllocations < 13)) {
            target = e;
        } else {
            RPMi* p1 = nullptr;
            if (n1->m_maxIndex != kMaxIndex) {
                n1->CountAllocation();
                p1 = n1;
            } else if (RPMNode* f = FindHinted(space, n1->m_nextNode, 2); f && f->m_maxIndex < 128) {
                p1 = f->AsInterior();
            } else {
                RPMi* p2 = nullptr;
                if (n2->m_maxIndex != kMaxIndex) {
                    n2->CountAllocation();
                    p2 = n2;
                } else if (RPMNode* h = FindHinted(space, n2->m_nextNode, 3); h && h->m_maxIndex < 128) {
                    p2 = h->AsInterior();
                } else {
                    RPMNode* fresh = space->AppendChild();
                    if (!fresh) return nullptr; // the space has no room for another level-2 node
                    n2->m_nextNode = fresh->m_seid.m_low;
                    n2->MarkDirty();
                    p2 = fresh->AsInterior();
                }
                RPMNode* fresh1 = p2->AppendChild();
                if (!fresh1) return nullptr;
                n1->m_nextNode = fresh1->m_seid.m_low;
                n1->MarkDirty();
                p1 = fresh1->AsInterior();
            }
            RPMNode* leaf = p1->AppendChild();
            if (!leaf) return nullptr;
            n0->m_nextNode = leaf->m_seid.m_low;
            n0->MarkDirty();
            target = leaf;
        }
    }
    // The new seid always takes the slot just above the target's m_maxIndex; emptied slots below
    // it are not reused here.
    ++target->m_maxIndex;
    target->MarkDirty();
    index = target->m_maxIndex;
    return static_cast<RPM0*>(target);
}

bool RPM7::AllocateSeidNear(Seid& seid)
{
    TraceIndenter indent(2);
    Lock lock(m_lock);
    RPM3* space = Space(seid.m_high);
    int index = 0;
    RPM0* leaf = AllocateInLeafNear(space, seid.m_low, index);
    if (!leaf) return false;
    // Only SeidLow changes: it becomes the chosen leaf's prefix with byte 0 set to the slot index.
    seid.m_low = leaf->m_seid.WithByte(0, uint8_t(index)).m_low;
    return true;
}

// The node that a prefix names (the root for the null prefix), or null.
RPMNode* RPM7::FindPrefixNode(Seid prefix)
{
    if (prefix.IsNull()) return this;
    if (!IsSeidPrefix(prefix)) return nullptr;
    int index = 0;
    RPMNode* parent = Walk(prefix, false, index);
    // Walk returns the node that holds the prefix's entry; when that node is a leaf, the prefix
    // names no node.
    if (!parent || !parent->AsInterior()) return nullptr;
    return parent->AsInterior()->GetChild(index);
}

bool RPM7::GetChildren(Seid prefix, xvector<Seid>& out)
{
    Lock lock(m_lock);
    RPMNode* node = FindPrefixNode(prefix);
    if (!node) return false;
    for (int i = 1; i <= node->m_maxIndex; ++i)
        if (node->HasEntry(i)) out.push_back(node->m_seid.WithByte(node->m_level, uint8_t(i)));
    return true;
}

// Walks node's subtree in index order. bounded: node lies on after's path, so only
// entries from after's byte at this level on are taken. False once out holds max.
bool RPM7::CollectElementSeids(RPMNode* node, bool bounded, Seid after, int32_t max, xvector<Seid>& out)
{
    const int level = node->m_level;
    // A bounded walk starts at after's byte for this level, because earlier slots sort before
    // after. A zero byte there means starting at 1.
    const int first = bounded && after.Byte(level) > 1 ? after.Byte(level) : 1;
    // Spaces whose SeidHigh has the top bit set hold only continuation packets.
    const int last = level == 7 && node->m_maxIndex > 0x7F ? 0x7F : node->m_maxIndex;
    for (int i = first; i <= last; ++i) {
        const bool onPath = bounded && i == after.Byte(level);
        if (level == 0) {
            if (onPath || !node->HasEntry(i)) continue; // onPath: after itself
            out.push_back(node->m_seid.WithByte(0, uint8_t(i)));
            // Here max includes what out already held, so the walk stops once the requested number
            // of new seids has been added.
            if (out.size() >= max) return false;
        } else if (RPMNode* child = node->AsInterior()->GetChild(i)) {
            if (!CollectElementSeids(child, onPath, after, max, out)) return false;
        }
    }
    return true;
}

bool RPM7::GetElementSeids(Seid after, int32_t max, xvector<Seid>& out)
{
    Lock lock(m_lock);
    // A non-positive max adds nothing and reports true.
    if (max < 1) return true;
    const int32_t before = out.size();
    const bool complete = CollectElementSeids(this, !after.IsNull(), after, before + max, out);
    // Returns true when the walk was cut off by max (more may follow) or added something. It
    // returns false only when the walk finished with nothing new, for example when after is the
    // last seid in the map.
    return !complete || out.size() > before;
}

bool RPM7::DumpNode(Seid prefix, TextWriter& w)
{
    Lock lock(m_lock);
    RPMNode* node = FindPrefixNode(prefix);
    if (!node) return false;
    node->Write(w);
    return true;
}

void RPM7::DumpSeidAllocationInfo(TextWriter& w)
{
    Lock lock(m_lock);
    w << "Seid allocation info\n";
    w << "Next SeidHigh = ";
    WriteHexLower(w, m_nextSeidHigh);
    w << "\n";
    RPMi::DumpSeidAllocation(w);
}

void RPM7::TrimNodeCache()
{
    Lock lock(m_lock);
    // The threshold stays at 0 until the counter exceeds kTrimAge, so nothing counts as old before
    // then.
    const uint64_t threshold = m_accessCounter > kTrimAge ? m_accessCounter - kTrimAge : 0;
    RPMi::Trim(threshold); // the root itself stays
}

void RPM7::WriteDirtyNodes(IRpmPacketWriter& w, Archive& ar)
{
    Lock lock(m_lock);
    // Only a dirty root can have dirty children. Each child's write updates the root's entry for
    // it, so the root is serialised last and always, into ar, because the root has no packet of
    // its own.
    if (m_isDirty)
        for (int i = 1; i <= kMaxIndex; ++i)
            if (m_children[i]) m_children[i]->WritePackets(w);
    Serialise(ar);
}

void RPM7::SetNodePositionLocked(RPMNode* node, int32_t packetSize, RpmPosition pos)
{
    RPMNode* parent = node->m_parent;
    // Only the root lacks a parent, and its image goes through WriteDirtyNodes instead.
    if (!parent) ThrowProgrammingError("RPM : the root has no packet");
    CheckPosition(pos.m_segmentId, pos.m_offset);
    RpmPosition& entry = parent->m_entries[node->m_index];
    // The old packet's size leaves the segment named by the old entry, and the new size joins the
    // new segment. Moving a 120-byte packet in segment 4 to a 140-byte packet in segment 9 gives
    // segment 4 -120 and segment 9 +140.
    if (!entry.IsEmpty() && node->m_totalPacketSize != 0) m_sut->AddUtilisation(entry.m_segmentId, -node->m_totalPacketSize);
    if (entry != pos) {
        entry = pos;
        // The parent must now serialise this slot, so it is rewritten in turn.
        parent->RaiseMaxIndex(node->m_index);
        parent->MarkDirty();
    }
    node->m_totalPacketSize = packetSize;
    m_sut->AddUtilisation(pos.m_segmentId, packetSize);
}

void RPM7::SetNodePosition(RPMNode* node, int32_t packetSize, int32_t segmentId, int32_t offset)
{
    Lock lock(m_lock);
    SetNodePositionLocked(node, packetSize, RpmPosition{segmentId, offset});
}

bool RPM7::IsRootDirty()
{
    Lock lock(m_lock);
    return m_isDirty;
}

uint64_t RPM7::GetAccessCounter()
{
    Lock lock(m_lock);
    return m_accessCounter;
}

namespace {
int32_t CountBelow(RPMNode* n)
{
    // Only loaded descendants are counted, not the node itself, so CountLoadedNodes leaves the
    // root out.
    RPMi* in = n->AsInterior();
    if (!in) return 0;
    int32_t c = 0;
    for (int i = 1; i <= RPMNode::kMaxIndex; ++i)
        if (RPMNode* k = in->GetLoadedChild(i)) c += 1 + CountBelow(k);
    return c;
}
} // namespace

int32_t RPM7::CountLoadedNodes()
{
    Lock lock(m_lock);
    return CountBelow(this);
}

} // namespace vorn
