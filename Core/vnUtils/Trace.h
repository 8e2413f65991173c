// The trace log: each TraceStream statement collects its text and, when it ends, hands
// it with per-line prefixes (optional local time, then the thread's indentation) to the
// one process-wide LogSink, which writes to standard output or a file, or holds the
// text (up to about 16384 bytes) until it is opened.
#pragma once
#include "vnUtils/TextWriter.h"
#include <cstdio>
#include <exception>
#include <mutex>

namespace vorn {

// A statement left by an exception thrown while it was being made (its text may be cut
// short: memory ran out while formatting it, say) says nothing, rather than half a line.
class TraceStream : public StringTextWriter {
public:
    TraceStream() = default;
    ~TraceStream();
private:
    int m_uncaught = std::uncaught_exceptions();
};

// A trace statement for failure paths (a catch block, a thread's report of its own
// failure, a destructor): it collects only what fits in its fixed storage (the rest is
// cut) and hands it to the sink at its end without allocating; text the sink could take
// only by allocating (no sink open yet and no room left in the text it holds) is
// dropped. Nothing in it throws.
class FixedTraceStream {
public:
    FixedTraceStream() noexcept = default;
    ~FixedTraceStream();
    FixedTraceStream(const FixedTraceStream&) = delete;
    FixedTraceStream& operator=(const FixedTraceStream&) = delete;

    FixedTraceStream& operator<<(const char* s) noexcept;
    FixedTraceStream& operator<<(char c) noexcept;
    FixedTraceStream& operator<<(int64_t v) noexcept;
    FixedTraceStream& operator<<(const xstring& s) noexcept;
    // The exception's description: the framework exception's message (a description
    // that would have to be built is tried, and replaced by a note when memory is
    // short), a standard exception's what(), "out of memory" for std::bad_alloc.
    FixedTraceStream& operator<<(const std::exception_ptr& e) noexcept;

    static constexpr size_t kCapacity = 480;

private:
    void Append(const char* p, size_t n) noexcept;
    char m_text[kCapacity];
    size_t m_size = 0;
};

// When true (the default) every trace line begins with the local time.
extern bool TraceShowTime;

int GetTraceIndent();
void SetTraceIndent(int n);

// Raises the calling thread's trace indentation for its lifetime.
class TraceIndenter {
public:
    explicit TraceIndenter(int n) : m_n(n) { SetTraceIndent(GetTraceIndent() + n); }
    ~TraceIndenter() { SetTraceIndent(GetTraceIndent() - m_n); }
private:
    int m_n;
};

// The process-wide sink. GetLogSink always returns the same object, which lives until
// the process ends; CloseLogSink returns it to the unopened state (stream closed, name
// and pending text released), so a thread that traces meanwhile is never left with a
// dangling sink.
class LogSink {
public:
    // Text held while unopened stops growing once it has reached this many bytes.
    static constexpr int32_t kPendingLimit = 16384;

    // "stdout" is standard output; any other name a file (UTF-8 path) created or
    // truncated for writing. Opening again first closes a file opened before. On success
    // the pending text is written first; on failure the sink stays unopened and false
    // is returned.
    bool Open(const xstring& name);
    void Write(const xstring& text);
    // Writes text without allocating where it can: to the open stream, or to the held
    // text while a sink is not open (dropped when that cannot grow). Never throws.
    void WriteFixed(const char* text, size_t n) noexcept;
    // The text held while no sink is open.
    xstring GetPendingText();
    bool IsOpen();
    // fflush of the open stream.
    void Flush();
    ~LogSink();
private:
    friend LogSink* GetLogSink();
    friend void CloseLogSink();
    void CloseStream();
    // Writes to the open stream and flushes it; under m_lock.
    void WriteOut(const char* text, size_t n) noexcept;
    FILE* m_file = nullptr;
    xstring m_name;
    xstring m_pending;
    std::recursive_mutex m_lock;
};

LogSink* GetLogSink();
void CloseLogSink();
// Adds the line prefixes and hands the text to the sink.
void WriteTraceText(const xstring& text);

// Writes "\n" file "(" line "):   ****  Assertion failure : vnAssert(" expr ")\n" to
// the trace and flushes the sink (while no sink is open the report also goes to
// standard error); returns true, or false while assertions are non-fatal.
bool ReportAssertionFailure(const char* file, const char* expression, int line);
// For tests of code that checks itself: while set, assertion failures are counted and
// reported but do not end the process. Returns the previous setting.
bool SetAssertionsNonFatal(bool nonFatal);
// Assertion failures reported since the process started.
int64_t GetAssertionFailureCount();
// Flushes the sink and standard output and error, then raises a breakpoint trap (ends
// the process without a debugger).
void AssertionTrap();

} // namespace vorn

#define vnAssert(expr) \
    do { if (!(expr) && ::vorn::ReportAssertionFailure(__FILE__, #expr, __LINE__)) ::vorn::AssertionTrap(); } while (0)
