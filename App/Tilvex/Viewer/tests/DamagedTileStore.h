// A store whose one tile cannot be loaded: the viewer tests' pyramid of height 2, with
// the flush unit of one child damaged in the file.
#pragma once
#include "ViewerTestSupport.h"
#include "vnLss/LSS.h"
#include "vnLss/LogLayout.h"
#include "vnLss/LssLayout.h"
#include <fstream>
#include <vector>

namespace vorn::test {

// Builds the two-level pyramid in path and damages the unit of child 3 (bottom right):
// its element is written once more, alone in a unit flushed before the closing check
// point writes the map, and one byte of that copy is flipped in the file. Returns the
// child's OID.
inline OID BuildWithDamagedChild(const std::string& path)
{
    {
        StoreSession s(path, OM_CREATE_ALWAYS);
        BuildTwoLevelPyramid(s.Root());
    }
    StoreSession s(path, OM_OPEN_ALWAYS);
    Tilvex* t = s.Root();
    OID oid;
    {
        ModelTransaction txn;
        oid = t->GetRootNode()->GetChild(1, 1)->m_pos.m_oid;
    }
    auto* lss = dynamic_cast<LSS*>(s.m_store->GetLss());
    const Seid seid = oid.AsSeid();
    IContiguousSerialElement* e = lss ? lss->GetContiguousSerialElement(seid) : nullptr;
    if (e == nullptr) {
        ADD_FAILURE() << "the child's element cannot be read";
        return oid;
    }
    std::vector<uint8_t> bytes;
    {
        int64_t n = 0;
        const uint8_t* p = e->GetBuffer(n);
        bytes.assign(p, p + n);
        e->Release();
    }
    const auto write = [&](Seid to, const std::vector<uint8_t>& what) {
        ILssTransaction* txn = lss->OpenTransaction();
        txn->FlushWhenClose();
        ICloseableOutputStream* out = txn->WriteSerialElement(to.m_low, to.m_high);
        out->WriteStream(what.data(), ssize_t(what.size()));
        out->Close();
        txn->Close();
    };
    write(seid, bytes);
    const RpmPosition at = lss->GetRPM().Lookup(seid, false);
    // A segment's worth of other bytes after it: the closing check point lies in a later
    // segment (whose units an open checks), so the store still opens.
    write(lss->AllocateSeid(lss->AllocateSeidHigh()), std::vector<uint8_t>(size_t(lss->m_segmentSize), 0x5A));
    EXPECT_FALSE(at.IsEmpty());
    // The first byte of the element's bytes, which the unit's CRC covers.
    const uint64_t flip =
        SegmentOffset(at.m_segmentId, lss->m_segmentSize) + uint64_t(at.m_offset) + uint64_t(kPacketHeaderBytes);
    s.Close();
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekg(std::streamoff(flip));
    const char old = char(f.get());
    f.seekp(std::streamoff(flip));
    f.put(char(old ^ 0x10));
    EXPECT_TRUE(f.good());
    return oid;
}

} // namespace vorn::test
