// The builder's program with memory that runs out from its Nth allocation on
// (TILVEXGEN_MEMORY_SHORT_AT=N, counted on every thread) and stays short until the
// process ends, counted from before any other static initialiser of the program runs:
// the failure can meet the start-up (the console writer, the registries), the entry,
// the build and the end. Run by the edges test, which wants every such run to end by
// itself with status 0 or 1, and with "Error : " said when it is 1.
#include "Tilvex/Tilvexgen/Entry.h"
#include "vnUtils/tests/faults/AllocationFailure.h"
#include <cstdlib>

namespace {

struct ArmAtStart {
    ArmAtStart()
    {
        if (const char* n = std::getenv("TILVEXGEN_MEMORY_SHORT_AT"))
            vorn::test::ArmMemoryShortage(vorn::test::FaultScope::AllThreads, std::atoll(n));
    }
};
// Before the other static initialisers of the program (101 is the first priority that
// programs may use).
__attribute__((init_priority(101))) ArmAtStart g_armAtStart;

} // namespace

int main(int argc, char** argv) { return vorn::TilvexgenMain(argc, const_cast<const char**>(argv)); }

// Blocks lost on the way out of a failure are not what the runs look for (they look for
// aborts, hangs and what is said), and some remain when memory stays short to the end.
extern "C" const char* __lsan_default_suppressions() { return "leak:TilvexgenStartUpFaults\n"; }
