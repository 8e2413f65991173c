// The tests' way in to the inner points of the viewer (see Viewer/ViewerTestAccess.h):
// the use counter of the tile textures.
#pragma once
#include "Tilvex/Viewer/TextureCache.h"
#include <cstdint>

class ViewerTestAccess {
public:
    // Sets the counter that stamps the uses of texture slots (as if v uses had passed).
    static void SetUseCounter(TextureCache& cache, int64_t v) { cache.m_counter = v; }
};
