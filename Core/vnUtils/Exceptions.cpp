/*
 * Turns exceptions into text and throws them. Each exception class writes its message into a
 * TextWriter, Describe gathers that into an xstring, and DescribeException does the same for any
 * captured exception without ever throwing. System error codes become text through
 * SystemErrorDescription, or a number when it has none. The Throw helpers build a message and
 * throw the matching exception type.
 */
#include "vnUtils/Exceptions.h"
#include "vnPlatform/Error.h"
#include "vnUtils/TextWriter.h"
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vorn {

// Write is virtual, so this yields the most derived class's text.
xstring IException::Describe() const
{
    StringTextWriter w;
    Write(w);
    return w.TakeText();
}

// The outer try catches an exception of a type named in neither handler, and any throw from
// Describe or the xstring copy.
xstring DescribeException(const std::exception_ptr& e) noexcept
{
    try {
        try {
            std::rethrow_exception(e);
        } catch (const IException& x) {
            return x.Describe();
        } catch (const std::exception& x) {
            return xstring(x.what());
        }
    } catch (...) {
    }
    // Building the fallback can itself throw, which ends in an empty string, so nothing escapes
    // the noexcept.
    try {
        return xstring("unknown exception");
    } catch (...) {
        return xstring();
    }
}

void ExceptionBase::Write(TextWriter& w) const { w.WriteString(m_message); }

void VornException::Write(TextWriter& w) const { w.WriteString(m_message); }

void EndOfStreamException::Write(TextWriter& w) const { w << "End of stream encountered"; }

void BufferOverflowException::Write(TextWriter& w) const { w << "Buffer overflow"; }

void SystemException::Write(TextWriter& w) const
{
    w << "Operating system error : ";
    WriteSystemErrorText(m_code, w);
}

// EAGAIN and ENOMEM both count as running out of memory.
bool ThreadStartException::IsOutOfMemory() const { return m_code == EAGAIN || m_code == ENOMEM; }

void ThreadStartException::Write(TextWriter& w) const
{
    // For ENOMEM: "Cannot start a thread : out of memory (Operating system error : ...)".
    w << "Cannot start a thread : " << (IsOutOfMemory() ? "out of memory (" : "");
    SystemException::Write(w);
    w << (IsOutOfMemory() ? ")" : "");
}

FileException::FileException(const xstring& path) : SystemException(GetLastSystemError()), m_path(path) {}

void FileException::Write(TextWriter& w) const
{
    w << "File error (";
    w.WriteString(m_path);
    w << ") : ";
    // Only the error text, without the "Operating system error : " that SystemException::Write
    // adds.
    WriteSystemErrorText(m_code, w);
}

// The text goes out unchanged: decimal and unpadded whatever the writer's format state.
void WriteSystemErrorText(uint32_t code, TextWriter& w)
{
    std::streambuf& out = *w.GetStream().rdbuf();
    if (const char* text = SystemErrorDescription(code)) {
        out.sputn(text, std::streamsize(std::strlen(text)));
        return;
    }
    char buf[48];
    // 48 bytes hold the 24-character prefix and any 32-bit value, at most 10 digits.
    const int n = std::snprintf(buf, sizeof(buf), "GetLastError() returned %u", unsigned(code));
    out.sputn(buf, n);
}

void ThrowVornException(const xstring& message) { throw VornException(message, GeneralErrorCategory(), 0); }

void ThrowVornExceptionF(const Guid& category, int code, const char* format, ...)
{
    // 2000 characters and the terminator.
    char buf[2001];
    va_list args;
    va_start(args, format);
    // Longer text is cut at 2000 characters; a negative n, a formatting error, leaves an empty
    // message.
    const int n = std::vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    if (n < 0) buf[0] = 0;
    throw VornException(xstring(buf), category, code);
}

void ThrowDeserialisationException(const char* message) { throw DeserialisationException(xstring(message)); }

void ThrowProgrammingError(const char* message) { throw ProgrammingErrorException(xstring(message)); }

} // namespace vorn
