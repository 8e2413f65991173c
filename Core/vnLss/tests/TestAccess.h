// The tests' and benchmarks' way in to the inner points of the log-structured store
// (see vnLss/LssTestAccess.h): the bound of the log, a hook called by a check point
// before it commits, and the transaction marks of the segment writer.
#pragma once
#include "vnLss/LSS.h"
#include "vnLss/SegmentWriter.h"
#include <cstdint>
#include <functional>
#include <utility>

namespace vorn {

class LssTestAccess {
public:
    // The bound of the log after the last committed check point, in segments (0: no
    // bound, as stores had before; the benchmark's baseline).
    static void SetLogBound(LSS* lss, int64_t segments) { lss->m_logBound = segments; }
    // Called by every check point after it has let appenders in again and before it
    // writes its log and commits; what it throws fails the check point.
    static void SetCheckPointCommitHook(LSS* lss, std::function<void()> hook)
    {
        lss->m_commitHook = std::move(hook);
    }
    // Process-wide: the marks appended after a sync on (the default) or off (only the
    // benchmarks' baseline).
    static void SetMarks(bool on) { SegmentWriter::s_marks = on; }
};

} // namespace vorn
