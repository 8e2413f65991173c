/*
 * Thread records, the priority mapping and events on the platform layer. StartThread publishes the
 * body and creates the thread, whose entry ThreadStartRoutine runs the body and then clears it.
 * JoinThread or CloseThreadHandle waits for the thread and closes its handle; CloseThreadHandle
 * also finishes a join that the thread asked for on itself.
 */
#include "vnUtils/Threads.h"
#include "vnUtils/Exceptions.h"
#include "vnPlatform/Thread.h"


namespace vorn {

WorkerThreadX::~WorkerThreadX()
{
    CloseThreadHandle(*this);
}

void WorkerThreadX::StartThread(IWorkerThreadFn* fn, int priority)
{
    m_joinLater.store(false, std::memory_order_relaxed);
    // Stored with release before the thread exists, so the acquire load in ThreadStartRoutine sees
    // the body.
    m_fn.store(fn, std::memory_order_release);
    PlatformHandle* h = nullptr;
    const int rc = CreateThreadHandle(ThreadStartRoutine, this, &m_threadId, &h);
    if (rc != 0) {
        // The record is left idle, with no body and no id, before the error code is thrown.
        m_fn.store(nullptr, std::memory_order_relaxed);
        m_threadId = 0;
        throw ThreadStartException(uint32_t(rc));
    }
    m_handle = h;
    SetThreadPriority(*this, priority);
}

bool WorkerThreadX::IsCurrentThread() const
{
    return m_threadId != 0 && m_threadId == GetCurrentThreadId();
}

void WorkerThreadX::JoinThread()
{
    // The id is known before the body runs; the handle only after the creator stored it.
    if (IsCurrentThread()) {
        // Waiting on itself would never end; the owner's destructor finishes the join through
        // CloseThreadHandle.
        m_joinLater.store(true, std::memory_order_release);
        return;
    }
    if (!m_handle)
        return;
    WaitForSingleObject(m_handle, INFINITE);
    CloseHandle(m_handle);
    m_handle = nullptr;
    m_threadId = 0;
}

uint32_t ThreadStartRoutine(void* record)
{
    auto* r = static_cast<WorkerThreadX*>(record);
    r->m_fn.load(std::memory_order_acquire)->ThreadMain();
    // Cleared only after the body returns, so IsFinished turns true only then.
    r->m_fn.store(nullptr, std::memory_order_release);
    return 0;
}

void SetThreadName(const char* name)
{
    SetCurrentThreadName(name);
}

void SetThreadPriority(WorkerThreadX& record, int priority)
{
    if (!record.m_threadId)
        return;
    int offset;
    switch (priority) {
    case THREAD_PRIORITY_IDLE: offset = 40; break; // clamped to 19
    case THREAD_PRIORITY_LOWEST: offset = 10; break;
    case THREAD_PRIORITY_BELOW_NORMAL: offset = 5; break;
    case THREAD_PRIORITY_NORMAL: offset = 0; break;
    case THREAD_PRIORITY_ABOVE_NORMAL: offset = -5; break;
    case THREAD_PRIORITY_HIGHEST: offset = -10; break;
    case THREAD_PRIORITY_TIME_CRITICAL: offset = -40; break; // clamped to -20
    // Other values scale by 5 the opposite way: priority 3 gives offset -15, a nice value 15 below
    // the process's.
    default: offset = -priority * 5; break;
    }
    // A refused raise (no privilege) leaves the thread where it is.
    (void)SetThreadNice(record.m_threadId, GetProcessNice() + offset);
}

void CloseThreadHandle(WorkerThreadX& record)
{
    if (record.m_joinLater.load(std::memory_order_acquire)) {
        // On the thread itself there is no wait, only the close.
        if (record.m_handle && !record.IsCurrentThread())
            WaitForSingleObject(record.m_handle, INFINITE);
        record.m_joinLater.store(false, std::memory_order_relaxed);
        CloseHandle(record.m_handle);
        record.m_handle = nullptr;
        record.m_threadId = 0;
    } else if (record.m_handle) {
        CloseHandle(record.m_handle);
        record.m_handle = nullptr;
        record.m_threadId = 0;
    }
}

Event::Event(bool manualReset, bool initialState)
{
    const int rc = CreateEventHandle(manualReset, initialState, &m_handle);
    if (rc != 0)
        throw SystemException(uint32_t(rc));
}

Event::~Event()
{
    CloseHandle(m_handle);
}

} // namespace vorn
