// The packets of one element: a head packet whose seid is the element's, then overflow
// packets linked by their next seids. The map names the place of every live packet.
#pragma once
#include "vnLss/RPM.h"
#include "vnLss/Seid.h"
#include <vector>

namespace vorn {

class PacketHeader;
class SegmentCache;
class SUT;

// The rule that every next seid of a chain obeys: an overflow seid of the element's
// space, ascending along the chain (continuation seids come from one counter).
bool NextSeidIsValid(Seid element, Seid current, Seid next);

// Removes the element's packets from the map and their sizes from the utilisation
// table; false when the seid has no element. Throws vorn::CorruptLSSException for a
// broken chain.
bool FreePacketChain(RPM7& rpm, SegmentCache& cache, SUT& sut, Seid seid);

// As FreePacketChain, for an obsolete version that nothing will read again (a recovery
// replaying its replacement or deletion): a packet of the chain that lies in a unit
// which failed its check cannot be read, so the walk ends there. The map entry that led
// to it is dropped, and its segment, whose utilisation still counts bytes that cannot
// be told, is added to unaccounted: the caller recounts it (RecountUtilisation).
// Returns the packet's place in at (segment 0 when the whole chain was read).
bool FreeObsoleteChain(RPM7& rpm, SegmentCache& cache, SUT& sut, Seid seid, std::vector<int32_t>& unaccounted,
                       RpmPosition& at);

// Sets the utilisation of a segment to the bytes of the live packets (those the map
// names, element and node packets alike) in its units that pass their check, wherever
// they lie in it (LogFormat.h ForEachSealedUnit): what the cleaner and the utilisation
// check count for it.
void RecountUtilisation(RPM7& rpm, SegmentCache& cache, SUT& sut, int32_t segmentId, int32_t sectorSize);

// A packet is live while the map names its place for its seid.
bool IsLivePacket(RPM7& rpm, const PacketHeader& packet);

} // namespace vorn
