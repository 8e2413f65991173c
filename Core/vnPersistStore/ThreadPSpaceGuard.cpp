/*
 * Makes a PSpace and its CSpace the thread's current spaces for a scope. Close runs once: it
 * empties m_space first, so Get returns null afterwards. A local Restore object puts the saved
 * slots back even if PSpace::Close throws.
 */
#include "vnPersistStore/ThreadPSpaceGuard.h"
#include "vnObject/CSpace.h"
#include "vnPersistStore/PSpace.h"
#include "vnUtils/Trace.h"

namespace vorn {

ThreadPSpaceGuard::ThreadPSpaceGuard(PSpace* space)
    : m_space(space), m_previousPSpace(GetThreadPSpace()), m_previousCSpace(GetThreadCSpace())
{
    if (m_space == nullptr) return;
    SetThreadPSpace(m_space);
    SetThreadCSpace(m_space->GetCSpace());
}

void ThreadPSpaceGuard::Close()
{
    if (m_done) return;
    m_done = true;
    PSpace* space = m_space;
    m_space = nullptr;
    struct Restore {
        ThreadPSpaceGuard& g;
        ~Restore()
        {
            SetThreadPSpace(g.m_previousPSpace);
            SetThreadCSpace(g.m_previousCSpace);
        }
    } restore{*this};
    if (space) space->Close();
}

ThreadPSpaceGuard::~ThreadPSpaceGuard()
{
    try {
        Close();
    } catch (...) {
        FixedTraceStream ts;
        // The failure is traced rather than rethrown, because a destructor must not throw.
        ts << "Closing a persistent space failed : " << std::current_exception() << '\n';
    }
}

} // namespace vorn
