// The tests' way in to the inner points of the builder (see
// Tilvexgen/TilvexgenTestAccess.h): the workers' blocks of the painting task.
#pragma once
#include "Tilvex/Tilvexgen/BottomTiles.h"
#include <cstdint>

namespace vorn {

class TilvexgenTestAccess {
public:
    // How many threads of the process have made their photo block of the painting task
    // (IrregularMontageCalcBottomTiles::PrepareThread makes it with the others).
    static int64_t NumThreadsWithPaintingBlocks() { return IrregularMontageCalcBottomTiles::m_photo.GetNumMade(); }
};

} // namespace vorn
