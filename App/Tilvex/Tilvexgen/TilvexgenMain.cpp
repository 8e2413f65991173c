#include "Tilvex/Tilvexgen/Entry.h"
#include "vnPlatform/Memory.h"

// Linux hands the arguments over as UTF-8 already.
int main(int argc, char** argv)
{
    // Before any thread: a few arenas, not 8 per core, each 64 MiB of address space.
    vorn::LimitAllocatorArenas(2);
    return vorn::TilvexgenMain(argc, const_cast<const char**>(argv));
}
