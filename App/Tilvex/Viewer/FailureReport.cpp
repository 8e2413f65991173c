/*
 * Fills a FailureText's fixed buffer from a plain text or from the exception being handled, and
 * reports it. SetFromCurrentException rethrows to sort the exception by type. A memory failure,
 * and a framework exception whose own description fails, both fall through to the "Out of memory
 * while" text and set the flag, so ReportFailure then skips the trace, whose text would need
 * memory.
 */
#include "Tilvex/Viewer/FailureReport.h"
#include "vnWindows/WindowSystem.h"
#include "vnUtils/Exceptions.h"
#include "vnUtils/Trace.h"
#include <cstdio>
#include <exception>
#include <new>

namespace vorn {

void FailureText::Set(const char* text) noexcept
{
    std::snprintf(m_text, sizeof m_text, "%s", text);
    m_outOfMemory = false;
}

void FailureText::SetFromCurrentException(const char* doing) noexcept
{
    // Rethrowing the exception being handled allocates nothing: it is the same object.
    try {
        throw;
    } catch (const std::bad_alloc&) {
    } catch (const IException& e) {
        try {
            const xstring text = e.Describe();
            // The precision bounds the copy by the text's size, so the data need not end in a
            // null; snprintf cuts it to fit and terminates it.
            std::snprintf(m_text, sizeof m_text, "%.*s", int(text.size()), text.data());
            m_outOfMemory = false;
            return;
        } catch (...) {
        }
    } catch (const std::exception& e) {
        Set(e.what());
        return;
    } catch (...) {
        Set("Unknown failure");
        return;
    }
    std::snprintf(m_text, sizeof m_text, "Out of memory while %s", doing);
    m_outOfMemory = true;
}

void ReportFailure(const FailureText& failure) noexcept
{
    // An empty text means nothing failed, so nothing is shown.
    if (failure.Empty()) return;
    if (!failure.OutOfMemory()) {
        try {
            WriteTraceText(xstring(failure.Text()) + xstring("\n"));
        } catch (...) { // memory ran out after all: the trace goes without it
        }
    }
    ShowPlatformErrorBox(failure.Text());
}

} // namespace vorn
