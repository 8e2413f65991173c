/*
 * Runs submitted tasks on a fixed array of workers, each waiting on its own auto-reset wake event.
 * Submit hands a task straight to the top worker of the idle stack, or queues it when none is
 * idle. A worker that finishes calls Complete, which counts the task against its executer and then
 * either hands over the oldest queued task or pushes the worker back on the idle stack. The queue,
 * the idle stack, each worker's task fields and the executers' counts all change under the one
 * pool lock.
 */
#include "vnUtils/ThreadPool.h"
#include "vnUtils/Exceptions.h"
#include "vnUtils/Trace.h"

#include <cxxabi.h>
#include <exception>

namespace vorn {

namespace {

// Runs a task; whatever it throws is traced (in fixed storage: tracing allocates
// nothing and cannot end the worker) and the task counts as finished.
void RunTask(IThreadPoolTask* task)
{
    try {
        task->Run();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        FixedTraceStream ts;
        ts << "Exception in thread pool task : " << std::current_exception() << "\n";
    }
}

} // namespace

IThreadPool* CreateThreadPool(int32_t numThreads, void (*threadStart)())
{
    return new ThreadPool(numThreads, threadStart);
}

// ---------------------------------------------------------------------------------
// PoolThread

PoolThread::PoolThread() : m_wake(false, false) {}

PoolThread::~PoolThread()
{
    CloseThreadHandle(m_thread);
}

void PoolThread::ThreadMain()
{
    SetThreadName("Unnamed ThreadPool Thread");
    if (m_pool->m_threadStart) {
        try {
            m_pool->m_threadStart();
        } catch (...) {
        }
        // The last worker past threadStart sets m_started, whether threadStart threw or not, and
        // the constructor stops waiting.
        if (m_pool->m_startsLeft.fetch_sub(1, std::memory_order_acq_rel) == 1) m_pool->m_started.Set();
    }
    for (;;) {
        // Auto-reset: each Set from Submit or Shutdown lets one Wait through.
        m_wake.Wait();
        // A task handed over before the signal runs even when the pool is stopping.
        if (m_task) {
            // Complete returns true while it hands this worker another queued task, so one wake
            // can run a whole run of queued tasks.
            do
                RunTask(m_task);
            while (m_pool->Complete(this));
        }
        // Tested only after the tasks, so a stopping worker first empties the queue through
        // Complete.
        if (m_stop.load(std::memory_order_acquire))
            return;
    }
}

// ---------------------------------------------------------------------------------
// TaskExecuter

TaskExecuter::TaskExecuter(ThreadPool* pool) : m_pool(pool), m_event(true, true) {}

TaskExecuter::~TaskExecuter()
{
    WaitForAllTasks();
}

void TaskExecuter::AddTask(IThreadPoolTask* task)
{
    m_pool->Submit(task, this);
}

void TaskExecuter::WaitForAllTasks()
{
    m_event.Wait();
}

// ---------------------------------------------------------------------------------
// ThreadPool

ThreadPool::ThreadPool(int32_t numThreads, void (*threadStart)())
    : m_threadStart(threadStart), m_started(true, false), m_numThreads(numThreads < 1 ? 1 : numThreads)
{
    m_startsLeft.store(m_numThreads, std::memory_order_relaxed);
    m_threads = new PoolThread[size_t(m_numThreads)];
    try {
        for (int32_t i = 0; i < m_numThreads; ++i) {
            PoolThread& w = m_threads[i];
            w.m_pool = this;
            w.m_thread.StartThread(&w, THREAD_PRIORITY_BELOW_NORMAL);
            CriticalSectionLock lock(m_lock);
            // Pushed on the idle stack only after its thread started, so a worker whose start
            // threw is never handed a task.
            w.m_nextIdle = m_idle;
            m_idle = &w;
        }
    } catch (...) {
        // Stops and joins the workers started so far; for records never started JoinThread returns
        // at once, having no handle.
        Shutdown();
        delete[] m_threads;
        throw;
    }
    // Every worker's state is made when the pool is.
    if (m_threadStart) m_started.Wait();
}

ThreadPool::~ThreadPool()
{
    Shutdown();
    // Workers drain the queue before they stop; only a submission made after the last
    // of them ended can still be here.
    CriticalSectionLock lock(m_lock);
    while (!m_queue.empty()) {
        const auto [task, executer] = m_queue.front();
        m_queue.pop_front();
        // The lock is left while the task runs so that other threads are not held up; their
        // submissions land in the queue and this same loop runs them.
        m_lock.Leave();
        RunTask(task);
        m_lock.Enter();
        if (executer->m_count.fetch_sub(1, std::memory_order_relaxed) == 1)
            executer->m_event.Set();
    }
    lock.Unlock();
    delete[] m_threads;
}

void ThreadPool::Shutdown()
{
    {
        CriticalSectionLock lock(m_lock);
        for (int32_t i = 0; i < m_numThreads; ++i)
            m_threads[i].m_stop.store(true, std::memory_order_release);
        // With no idle worker, every later Submit queues instead of handing a task to a worker
        // that is stopping.
        m_idle = nullptr;
    }
    for (int32_t i = 0; i < m_numThreads; ++i) {
        PoolThread& w = m_threads[i];
        w.m_wake.Set();
        w.m_thread.JoinThread();
    }
}

ITaskExecuter* ThreadPool::CreateTaskExecuter()
{
    return new TaskExecuter(this);
}

int32_t ThreadPool::GetNumQueuedTasks()
{
    CriticalSectionLock lock(m_lock);
    return int32_t(m_queue.size());
}

void ThreadPool::Submit(IThreadPoolTask* task, TaskExecuter* executer)
{
    CriticalSectionLock lock(m_lock);
    PoolThread* w = m_idle;
    if (!w)
        m_queue.emplace_back(task, executer); // may throw; nothing is counted then
    // The step from 0 resets the event so that WaitForAllTasks blocks; Complete sets it on the
    // step back to 0. With two tasks added, the count is 2 and the event is set only when the
    // second one finishes.
    if (executer->m_count.fetch_add(1, std::memory_order_relaxed) == 0)
        executer->m_event.Reset();
    if (w) {
        // Pops the worker idled last; its task fields are written under the lock before the wake,
        // so the worker reads them after its Wait returns.
        m_idle = w->m_nextIdle;
        w->m_nextIdle = nullptr;
        w->m_task = task;
        w->m_executer = executer;
        w->m_wake.Set();
    }
}

bool ThreadPool::Complete(PoolThread* worker)
{
    CriticalSectionLock lock(m_lock);
    TaskExecuter* executer = worker->m_executer;
    worker->m_task = nullptr;
    worker->m_executer = nullptr;
    if (executer->m_count.fetch_sub(1, std::memory_order_relaxed) == 1)
        executer->m_event.Set();
    if (m_queue.empty()) {
        // A stopping worker is not put back: Shutdown has cleared the stack and the worker leaves
        // its loop.
        if (!worker->m_stop.load(std::memory_order_relaxed)) {
            worker->m_nextIdle = m_idle;
            m_idle = worker;
        }
        return false;
    }
    // The oldest queued task goes next, keeping submission order.
    const auto& front = m_queue.front();
    worker->m_task = front.first;
    worker->m_executer = front.second;
    m_queue.pop_front();
    return true;
}

} // namespace vorn
