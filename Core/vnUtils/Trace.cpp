/*
 * Formats trace statements and routes them to one process-wide LogSink. A TraceStream or
 * FixedTraceStream collects a statement's text. At its end each non-empty line gets the optional
 * local time and the calling thread's indentation, added by WriteTraceText or by the
 * allocation-free copy in ~FixedTraceStream, and the result goes to the sink under its recursive
 * mutex. The sink writes and flushes at once when open, or holds the text until Open writes it
 * first. Assertion reports travel the same path, with a copy to standard error while no sink is
 * open.
 */
#include "vnUtils/Trace.h"
#include "vnPlatform/Clock.h"
#include "vnPlatform/Debug.h"
#include "vnPlatform/Error.h"
#include "vnPlatform/Interrupt.h"
#include "vnUtils/Exceptions.h"
#include "vnUtils/File.h"
#include "vnUtils/Time.h"
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

namespace vorn {

// Read once per statement, so all lines of one statement are prefixed alike.
bool TraceShowTime = true;

namespace {

// The trace-indentation slot of every thread.
thread_local int32_t t_traceIndent = 0;

constexpr char kSpaces[] = "                                                                ";
// The number of spaces one copy of kSpaces gives, without the terminating null; wider indents take
// several copies (AppendSpaces) or are clamped to it (~FixedTraceStream).
constexpr int kSpacesLen = int(sizeof(kSpaces) - 1);

// Local "HH:mm:ss.fff " of now.
void AppendTimePrefix(xstring& out)
{
    out += HPTimeToString(GetHPTime(), 3);
    out += ' ';
}

void AppendSpaces(xstring& out, int32_t n)
{
    // Appends n spaces in chunks of at most kSpacesLen: n = 2 × kSpacesLen + 3 appends two full
    // chunks, then 3; zero or negative n appends nothing.
    for (; n > 0; n -= kSpacesLen) out.append(kSpaces, n < kSpacesLen ? n : kSpacesLen);
}

} // namespace

int GetTraceIndent() { return t_traceIndent; }
void SetTraceIndent(int n) { t_traceIndent = n; }

TraceStream::~TraceStream()
{
    // m_uncaught is the count at construction; a larger count now means the statement's scope is
    // being left by an exception, so its possibly cut text is dropped.
    if (std::uncaught_exceptions() > m_uncaught) return;
    try {
        WriteTraceText(TakeText());
    } catch (...) {
        // A statement that cannot be handed over is dropped; destructors do not throw.
    }
}

void WriteTraceText(const xstring& text)
{
    const int32_t indent = t_traceIndent;
    const bool showTime = TraceShowTime;
    // With nothing to prefix the text goes to the sink untouched, without building a copy.
    if (indent <= 0 && !showTime) {
        GetLogSink()->Write(text);
        return;
    }
    xstring out;
    out.reserve(text.size() + 64);
    const char* p = text.data();
    const char* const e = p + text.size();
    // A prefix goes only before a line's first character, so empty lines and the end after a final
    // newline get none: "a\n\nb" at indent 2 gives "  a\n\n  b".
    bool atLineStart = true;
    while (p < e) {
        if (*p == '\n') {
            out += '\n';
            ++p;
            atLineStart = true;
            continue;
        }
        if (atLineStart) {
            if (showTime) AppendTimePrefix(out);
            AppendSpaces(out, indent);
            atLineStart = false;
        }
        // The rest of the line is copied in one append rather than character by character.
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(e - p)));
        const char* lineEnd = nl ? nl : e;
        out.append(p, int32_t(lineEnd - p));
        p = lineEnd;
    }
    GetLogSink()->Write(out);
}

// ---- FixedTraceStream

void FixedTraceStream::Append(const char* p, size_t n) noexcept
{
    // Overlong text is cut to the room left, so m_size never passes kCapacity; once full, every
    // append copies nothing.
    if (n > kCapacity - m_size) n = kCapacity - m_size;
    std::memcpy(m_text + m_size, p, n);
    m_size += n;
}

FixedTraceStream& FixedTraceStream::operator<<(const char* s) noexcept
{
    if (s) Append(s, std::strlen(s));
    return *this;
}

FixedTraceStream& FixedTraceStream::operator<<(char c) noexcept
{
    Append(&c, 1);
    return *this;
}

FixedTraceStream& FixedTraceStream::operator<<(int64_t v) noexcept
{
    char buf[24];
    char* p = buf + sizeof buf;
    // Negating in unsigned arithmetic also covers INT64_MIN, whose magnitude an int64_t cannot
    // hold; 24 bytes fit its 19 digits and the sign.
    uint64_t u = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
    // Digits are written backwards from the buffer's end: -42 stores '2', then '4', then '-',
    // leaving p at "-42".
    do {
        *--p = char('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) *--p = '-';
    Append(p, size_t(buf + sizeof buf - p));
    return *this;
}

FixedTraceStream& FixedTraceStream::operator<<(const xstring& s) noexcept
{
    Append(s.data(), size_t(s.size()));
    return *this;
}

FixedTraceStream& FixedTraceStream::operator<<(const std::exception_ptr& e) noexcept
{
    if (!e) return *this << "unknown exception";
    try {
        // Rethrowing lets the handlers below choose the text by type; they are tried in order, so
        // a type an earlier handler matches never reaches a later one.
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        *this << "out of memory";
    } catch (const ExceptionBase& x) {
        *this << x.GetMessage();
    } catch (const ThreadStartException& x) {
        // When memory was short, the system error text is wrapped in "out of memory (" and ")".
        const bool memory = x.IsOutOfMemory();
        *this << "Cannot start a thread : " << (memory ? "out of memory (" : "") << "Operating system error : "
              << SystemErrorDescription(x.GetErrorCode()) << (memory ? ")" : "");
    } catch (const SystemException& x) {
        *this << "Operating system error : " << SystemErrorDescription(x.GetErrorCode());
    } catch (const IException& x) {
        // Describe builds its text and may run out of memory; catching that here keeps the
        // operator noexcept.
        try {
            *this << x.Describe();
        } catch (...) {
            *this << "(not described: out of memory)";
        }
    } catch (const std::exception& x) {
        *this << x.what();
    } catch (...) {
        *this << "unknown exception";
    }
    return *this;
}

FixedTraceStream::~FixedTraceStream()
{
    // The lines with their prefixes, as WriteTraceText makes them, in storage of its own.
    char out[kCapacity + 16 * 96];
    size_t n = 0;
    // Clamped to 0..kSpacesLen so the indentation is one memcpy from kSpaces.
    const int32_t indent = t_traceIndent < kSpacesLen ? (t_traceIndent > 0 ? t_traceIndent : 0) : kSpacesLen;
    const bool showTime = TraceShowTime;
    bool atLineStart = true;
    // n + 1 < sizeof out keeps room for the character copied at the end of the loop body.
    for (size_t i = 0; i < m_size && n + 1 < sizeof out; ++i) {
        if (atLineStart && m_text[i] != '\n') {
            // The time prefix takes 13 bytes and the indentation at most kSpacesLen; with fewer
            // than 32 + indent bytes left the rest of the statement is cut rather than written
            // past out.
            if (sizeof out - n < 32 + size_t(indent)) break;
            if (showTime) {
                const HPTime t = GetHPTime();
                int h = 0, m = 0, sec = 0;
                FileTimeToLocalTimeOfDay(t.m_ticks, &h, &m, &sec);
                constexpr int64_t kTicksPerMs = 10000; // file-time ticks of 100 ns
                // Whole milliseconds, keeping the last three digits: 123456789 ticks are 12345 ms,
                // giving ".345".
                int64_t ms = t.m_ticks / kTicksPerMs % 1000;
                // Division and remainder round toward zero, so a negative tick count gives a
                // negative remainder; adding 1000 brings it into 0..999.
                if (ms < 0) ms += 1000;
                const int fields[] = {h, m, sec};
                for (int f = 0; f < 3; ++f) {
                    // Two digits per field; / 10 % 10 keeps only the tens digit.
                    out[n++] = char('0' + fields[f] / 10 % 10);
                    out[n++] = char('0' + fields[f] % 10);
                    out[n++] = f < 2 ? ':' : '.';
                }
                out[n++] = char('0' + ms / 100);
                out[n++] = char('0' + ms / 10 % 10);
                out[n++] = char('0' + ms % 10);
                out[n++] = ' ';
            }
            std::memcpy(out + n, kSpaces, size_t(indent));
            n += size_t(indent);
            atLineStart = false;
        }
        out[n++] = m_text[i];
        if (m_text[i] == '\n') atLineStart = true;
    }
    GetLogSink()->WriteFixed(out, n);
}

// ---- LogSink

LogSink* GetLogSink()
{
    // Never destroyed: threads and late static destructors may trace up to the very end.
    alignas(LogSink) static unsigned char storage[sizeof(LogSink)];
    // Built on the first call; the initialisation of a function-local static is thread-safe, so
    // concurrent first callers share one object.
    static LogSink* const sink = new (storage) LogSink();
    return sink;
}

LogSink::~LogSink() { CloseStream(); }

void LogSink::CloseStream()
{
    // Standard output is flushed, not closed, so it stays usable after the sink lets go of it.
    if (m_file == stdout)
        std::fflush(stdout);
    else if (m_file)
        std::fclose(m_file);
    m_file = nullptr;
}

bool LogSink::Open(const xstring& name)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    CloseStream();
    // m_name is replaced even when the open below fails.
    m_name = name;
    FILE* f;
    if (name == "stdout") {
        f = stdout;
    } else {
        xstring path(name);
        f = OpenFileUtf8(path.c_str(), "w");
    }
    // The pending text stays, for a later Open or GetPendingText.
    if (!f) return false;
    m_file = f;
    if (!m_pending.empty()) std::fwrite(m_pending.data(), 1, size_t(m_pending.size()), f);
    std::fflush(f);
    m_pending.Release();
    return true;
}

void LogSink::Write(const xstring& text)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_file) {
        WriteOut(text.data(), size_t(text.size()));
    } else if (m_pending.size() < kPendingLimit) {
        m_pending += text;
    }
}

void LogSink::WriteOut(const char* text, size_t n) noexcept
{
    // This also keeps text[n - 1] below in range.
    if (n == 0) return;
    // Standard output too goes out at once, whole statements: a signal that ends the
    // process (Interrupt.h) then finds no half line in the stream's buffer, and knows
    // whether the output ended its line.
    const bool console = m_file == stdout;
    if (console) NoteInterruptOutput(false);
    std::fwrite(text, 1, n, m_file);
    std::fflush(m_file);
    // The interrupt code learns whether the last byte written ended a line.
    if (console) NoteInterruptOutput(text[n - 1] == '\n');
}

void LogSink::WriteFixed(const char* text, size_t n) noexcept
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_file) {
        // A stream whose buffer cannot be made writes unbuffered.
        WriteOut(text, n);
        return;
    }
    if (m_pending.size() >= kPendingLimit) return;
    try {
        m_pending.append(text, int32_t(n));
    } catch (...) {
        // No room for it: dropped.
    }
}

xstring LogSink::GetPendingText()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // A copy taken under the lock, so other threads can go on writing while the caller reads it.
    return m_pending;
}

bool LogSink::IsOpen()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_file != nullptr;
}

void LogSink::Flush()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_file) std::fflush(m_file);
}

void CloseLogSink()
{
    LogSink* sink = GetLogSink();
    // The sink object stays; only its stream, name and held text go.
    std::lock_guard<std::recursive_mutex> guard(sink->m_lock);
    sink->CloseStream();
    sink->m_name.Release();
    sink->m_pending.Release();
}

// ---- assertions

namespace {
std::atomic<bool> g_assertionsNonFatal{false};
std::atomic<int64_t> g_assertionFailures{0};
} // namespace

bool SetAssertionsNonFatal(bool nonFatal) { return g_assertionsNonFatal.exchange(nonFatal); }

int64_t GetAssertionFailureCount() { return g_assertionFailures.load(); }

bool ReportAssertionFailure(const char* file, const char* expression, int line)
{
    // Counted before the report is built, so a report that fails to come out still counts.
    g_assertionFailures.fetch_add(1);
    xstring report;
    {
        StringTextWriter w;
        w << "\n" << file << "(" << int32_t(line) << "):   ****  Assertion failure : vnAssert(" << expression << ")\n";
        report = w.TakeText();
    }
    // The report takes the normal trace path, so time and indentation prefixes apply to it too.
    WriteTraceText(report);
    LogSink* sink = GetLogSink();
    if (!sink->IsOpen()) {
        // Nothing would show the report before the trap ends the process.
        std::fwrite(report.data(), 1, size_t(report.size()), stderr);
        std::fflush(stderr);
    }
    sink->Flush();
    // vnAssert calls AssertionTrap only on true, so in non-fatal mode the failure is reported and
    // execution goes on.
    return !g_assertionsNonFatal.load();
}

void AssertionTrap()
{
    // All buffered output is written before the trap, which may end the process.
    GetLogSink()->Flush();
    std::fflush(stdout);
    std::fflush(stderr);
    DebugBreakTrap();
}

} // namespace vorn
