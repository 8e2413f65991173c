// What a store's pyramid holds, read back through the object store: for the build
// tests and the tool that compares two builds (tools/PyramidDigest.cpp).
#pragma once
#include "Tilvex/Model/ModelTransaction.h"
#include "Tilvex/Model/Tilvex.h"
#include "vnObject/CSpace.h"
#include "vnPersistStore/PSpace.h"
#include "vnPersistStore/PersistStore.h"
#include "vnPersistStore/SpaceOperations.h"
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace vorn::test {

// A tile of a pyramid: level (1 is the root), column, row.
using TileKey = std::tuple<int, int64_t, int64_t>;
using TileMap = std::map<TileKey, std::vector<uint8_t>>;

// What a store holds: the height, whether root "R" is a Tilvex, and every node's tile
// bytes (empty for a node without an image).
struct StoredPyramid {
    bool hasRoot = false;
    int32_t height = 0;
    int32_t numSpaces = 0;
    TileMap tiles;
};

inline void CollectNodes(TilvexNode* node, int level, int64_t col, int64_t row, TileMap& out)
{
    out[TileKey(level, col, row)] = node->HasImage() ? std::vector<uint8_t>(node->m_jpeg.m_bytes.begin(),
                                                                             node->m_jpeg.m_bytes.end())
                                                     : std::vector<uint8_t>();
    for (int32_t r = 0; r < 2; ++r)
        for (int32_t c = 0; c < 2; ++c)
            if (TilvexNode* child = node->GetChild(c, r)) CollectNodes(child, level + 1, 2 * col + c, 2 * row + r, out);
}

inline StoredPyramid ReadStore(const std::string& path)
{
    StoredPyramid p;
    PersistStoreSettings settings;
    PersistStore* store = OpenPersistStore(path.c_str(), OM_OPEN_EXISTING, &settings);
    p.numSpaces = store->GetNumPSpaces();
    PSpace* space = OpenPSpace(store, "P", nullptr);
    {
        RestoreThreadPSpace sp(space);
        RestoreThreadCSpace sc(space->GetCSpace());
        ModelTransaction txn;
        IPersistablePtr r = GetPSpaceRoot("R");
        Tilvex* t = r.IsNull() ? nullptr : Tilvex::FromPersistable(r);
        if (t) {
            p.hasRoot = true;
            p.height = t->GetHeight();
            if (TilvexNode* root = t->GetRootNode()) CollectNodes(root, 1, 0, 0, p.tiles);
        }
    }
    store->ClosePSpace(space);
    store->Close();
    return p;
}

} // namespace vorn::test
