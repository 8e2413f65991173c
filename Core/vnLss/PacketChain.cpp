/*
 * Frees an element's packet chain from the map and the utilisation table, walking from head to
 * tail and checking each link, and recounts a segment's utilisation from its live packets.
 * FreeChain does both freeing walks. Given an unaccounted list, it tolerates a packet lying in a
 * unit that failed its check: it drops that map entry and hands the segment back for
 * RecountUtilisation. A packet counts as live only while the map names exactly its segment and
 * offset for its seid.
 */
#include "vnLss/PacketChain.h"
#include "vnLss/LogFormat.h"
#include "vnLss/RPM.h"
#include "vnLss/SUT.h"
#include "vnLss/SegmentCache.h"
#include "vnUtils/Exceptions.h"
#include "vnUtils/Trace.h"

namespace vorn {

bool NextSeidIsValid(Seid element, Seid current, Seid next)
{
    // The link must stay in the element's overflow space. From the head any low is accepted; after
    // that each low must exceed the one before it, so a chain can never loop back on itself.
    if (!IsValidOverflowSeid(next) || next.m_high != (element.m_high | kSeidOverflowBit)) return false;
    return current == element || next.m_low > current.m_low;
}

namespace {

// Whether the packet at segId, offset begins inside a unit that passed its check.
bool InCheckedUnit(SegmentCache& cache, int32_t segId, int32_t offset)
{
    PinnedSegment pin(cache, segId);
    // The header must lie wholly inside the segment before its unit's check is consulted; a
    // negative or out-of-range offset counts as unchecked.
    return offset >= 0 && int64_t(offset) + kPacketHeaderBytes <= pin.Get()->GetSize() &&
           pin.Get()->HoldsVerified(offset, int64_t(offset) + kPacketHeaderBytes);
}

// The walk of FreePacketChain; with unaccounted, a packet in a unit that failed its
// check ends it as FreeObsoleteChain says.
bool FreeChain(RPM7& rpm, SegmentCache& cache, SUT& sut, Seid seid, std::vector<int32_t>* unaccounted, RpmPosition* at)
{
    TraceIndenter indent(2);
    RpmPosition p = rpm.Lookup(seid, false);
    if (p.IsEmpty()) return false;
    PacketHeader h;
    // Decodes the packet at p; false when it cannot be read and that is tolerated.
    const auto decode = [&](Seid expected) {
        try {
            h.Decode(cache, sut, p.m_segmentId, p.m_offset, false);
        } catch (const CorruptLSSException&) {
            // Only the obsolete walk forgives an unreadable packet, and only when its segment id
            // is in range and the packet is not in a checked unit. A packet in a checked unit that
            // fails to decode is real corruption and is rethrown.
            if (!unaccounted || p.m_segmentId <= 0 || p.m_segmentId >= sut.GetNumSegments() ||
                InCheckedUnit(cache, p.m_segmentId, p.m_offset))
                throw;
            if (!rpm.RemovePosition(expected)) ThrowCorruptLss("LSS is corrupt : Packet missing in RPM");
            unaccounted->push_back(p.m_segmentId);
            *at = p;
            // The walk stops here; an unreadable head still returns true from FreeChain, because
            // the element did exist.
            return false;
        }
        if (h.m_seid != expected) ThrowCorruptLss("Seid doesn't match in packet header");
        return true;
    };
    if (!decode(seid)) return true;
    for (;;) {
        if (!rpm.RemovePosition(h.m_seid)) ThrowCorruptLss("LSS is corrupt : Packet missing in RPM");
        // Each packet's size leaves its segment's utilisation as its map entry goes.
        sut.AddUtilisation(h.m_segmentId, -h.Size());
        if (!h.HasNext()) break;
        const Seid current = h.m_seid, next = h.m_next;
        if (!NextSeidIsValid(seid, current, next)) ThrowCorruptLss("LSS is corrupt : Next Seid invalid in packet chain");
        p = rpm.Lookup(next, false);
        if (p.IsEmpty()) ThrowCorruptLss("LSS is corrupt : Packet missing in chain");
        if (!decode(next)) break;
        if (h.IsHead()) ThrowCorruptLss("LSS is corrupt : Packet chain met a head packet");
    }
    return true;
}

// Sums the live packets of a segment.
class LiveBytes : public ILogRecordVisitor {
public:
    explicit LiveBytes(RPM7& rpm) : m_rpm(rpm) {}
    void VisitPacket(const PacketHeader& packet) override
    {
        if (IsLivePacket(m_rpm, packet)) m_sum += packet.Size();
    }
    void VisitTransaction(int32_t, int32_t, int64_t, HPTime) override {}
    void VisitDelete(SeidLow, SeidHigh) override {}
    int64_t m_sum = 0;

private:
    RPM7& m_rpm;
};

} // namespace

bool FreePacketChain(RPM7& rpm, SegmentCache& cache, SUT& sut, Seid seid)
{
    return FreeChain(rpm, cache, sut, seid, nullptr, nullptr);
}

bool FreeObsoleteChain(RPM7& rpm, SegmentCache& cache, SUT& sut, Seid seid, std::vector<int32_t>& unaccounted,
                       RpmPosition& at)
{
    at = RpmPosition{};
    return FreeChain(rpm, cache, sut, seid, &unaccounted, &at);
}

void RecountUtilisation(RPM7& rpm, SegmentCache& cache, SUT& sut, int32_t segmentId, int32_t sectorSize)
{
    PinnedSegment pin(cache, segmentId);
    const uint8_t* buf = pin.Buffer();
    LiveBytes live(rpm);
    ForEachSealedUnit(buf, pin.Get()->GetSize(), sectorSize, 0, [&](int64_t offset, const FlushUnitHeader& h) {
        const int32_t start = int32_t(offset) + kFlushUnitHeaderSize;
        WalkRecords(buf, segmentId, start, start + h.m_size, true, live);
    });
    // The difference is added rather than set directly: a segment counted at 5000 bytes with 3200
    // live bytes gets -1800.
    sut.AddUtilisation(segmentId, int32_t(live.m_sum - int64_t(sut.GetUtilisation(segmentId))));
}

bool IsLivePacket(RPM7& rpm, const PacketHeader& packet)
{
    const RpmPosition p = rpm.Lookup(packet.m_seid, false);
    return p.m_segmentId == packet.m_segmentId && p.m_offset == packet.m_offset;
}

} // namespace vorn
