#include "Tilvex/Tilvexgen/Entry.h"
#include "vnPlatform/Memory.h"

// Linux hands the arguments over as UTF-8 already.
int main(int argc, char** argv)
{
    // Before any thread: two arenas, not 8 per core, each 64 MiB of address space; and
    // large blocks given back when freed, not kept (a photo's decoder takes tens of MiB
    // for a moment).
    vorn::BoundAllocatorMemory(2);
    return vorn::TilvexgenMain(argc, const_cast<const char**>(argv));
}
