// What the viewer says when something fails: the text is kept in fixed storage, so that
// a failure path, one whose memory ran out included, allocates nothing to report it.
#pragma once
#include <cstddef>

namespace vorn {

class FailureText {
public:
    // Call inside a catch handler: the description of the exception being handled. A
    // framework exception describes itself (which allocates: when that fails too, the
    // text is the memory failure's); a memory failure reads "Out of memory while " and
    // doing; any other exception its what(). Texts longer than the room are cut.
    void SetFromCurrentException(const char* doing) noexcept;
    void Set(const char* text) noexcept;
    bool Empty() const { return m_text[0] == '\0'; }
    const char* Text() const { return m_text; }
    // The failure was memory's: nothing more can be allocated to report it.
    bool OutOfMemory() const { return m_outOfMemory; }

private:
    char m_text[1024] = {};
    bool m_outOfMemory = false;
};

// Says the failure on standard error and in an error box (ShowPlatformErrorBox), and
// writes it to the trace unless memory ran out (the trace's text is held in memory).
// Main thread.
void ReportFailure(const FailureText& failure) noexcept;

} // namespace vorn
