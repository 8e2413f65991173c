/*
 * Starts child programs with posix_spawn and waits for them, kills them or interrupts them. Each
 * child gets the process's environment with the extra entries merged in, and its output and errors
 * can go to one file. Once CatchStopSignals has run, SIGTERM, SIGINT or SIGHUP can cut a wait
 * short. The handler records the signal and writes a byte to a non-blocking pipe, and
 * WaitProcessOrStopSignal polls that pipe together with a descriptor of the child.
 * ReleaseStopSignals puts back the actions found at install time, and AppendToFileDurably appends
 * bytes to a file and syncs them.
 */
#include "vnPlatform/Process.h"
#include <cerrno>
#include <csignal>
#include <cstring>
#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vorn {

namespace {

// The length of the name part of "NAME=VALUE" (the whole text when there is no '=').
size_t NameLength(const char* entry)
{
    const char* eq = std::strchr(entry, '=');
    return eq ? size_t(eq - entry) : std::strlen(entry);
}

// Stop signals: what catching them records, and the pipe through which the handler
// wakes a wait.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
// The last stop signal caught; it stays set until ForgetStopSignal, so a signal caught between
// waits still ends the next one.
std::atomic<int> g_stopSignal{0};
int g_wakePipe[2] = {-1, -1};
struct sigaction g_previousStop[3];
bool g_stopCaught = false; // main thread

void OnStopSignal(int sig)
{
    // The write below may change errno, and the handler must leave errno as it found it for the
    // code it interrupted.
    const int saved = errno;
    g_stopSignal.store(sig);
    if (g_wakePipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t w = ::write(g_wakePipe[1], &byte, 1); // full: a wake-up is pending anyway
    }
    errno = saved;
}

void DrainWakePipe()
{
    char bytes[64];
    // The read end is non-blocking, so the loop ends when the pipe is empty instead of sleeping.
    while (g_wakePipe[0] >= 0 && ::read(g_wakePipe[0], bytes, sizeof bytes) > 0) {
    }
}

// The child's exit status from a wait status.
int ExitCodeOf(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by signal 15 gives -15, which can never be confused with a normal exit status.
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

} // namespace

void CatchStopSignals()
{
    if (g_stopCaught) return;
    // If the pipe cannot be made, both ends stay -1. The handler then only records the signal, and
    // the pipe never wakes a wait.
    if (g_wakePipe[0] < 0 && ::pipe2(g_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) g_wakePipe[0] = g_wakePipe[1] = -1;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = &OnStopSignal;
    // Other system calls that the signal interrupts resume rather than fail with EINTR.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 3; ++i) {
        ::sigaction(kStopSignals[i], nullptr, &g_previousStop[i]);
        // A signal ignored at start stays ignored. With SA_SIGINFO, sa_handler shares storage with
        // sa_sigaction, so that flag alone decides that the handler is installed.
        if (g_previousStop[i].sa_handler != SIG_IGN || (g_previousStop[i].sa_flags & SA_SIGINFO) != 0)
            ::sigaction(kStopSignals[i], &sa, nullptr);
    }
    g_stopCaught = true;
}

void ReleaseStopSignals()
{
    if (!g_stopCaught) return;
    for (int i = 0; i < 3; ++i) ::sigaction(kStopSignals[i], &g_previousStop[i], nullptr);
    g_stopCaught = false;
}

bool StopSignalCaught() { return g_stopSignal.load() != 0; }
void ForgetStopSignal() { g_stopSignal.store(0); }

int WaitProcessOrStopSignal(const ChildProcess& child, int* exitCode)
{
    if (child.m_pid <= 0) return ECHILD;
    // Where the system cannot give a descriptor of the child, the wait looks again now
    // and then.
    const int pidFd = int(::syscall(SYS_pidfd_open, pid_t(child.m_pid), 0));
    int rc = 0;
    for (;;) {
        // Wake-ups are drained before the check, so a signal arriving after it still leaves a byte
        // for poll to see.
        DrainWakePipe();
        if (g_stopCaught && StopSignalCaught()) {
            rc = EINTR;
            break;
        }
        int status = 0;
        // WNOHANG keeps this call from blocking; all sleeping is left to poll.
        const pid_t r = ::waitpid(pid_t(child.m_pid), &status, WNOHANG);
        if (r == pid_t(child.m_pid)) {
            *exitCode = ExitCodeOf(status);
            break;
        }
        if (r < 0 && errno != EINTR) {
            rc = errno;
            break;
        }
        // poll skips a negative descriptor. The pidfd becomes readable when the child ends;
        // without one, the loop looks again every 100 ms.
        pollfd fds[2] = {{pidFd, POLLIN, 0}, {g_stopCaught ? g_wakePipe[0] : -1, POLLIN, 0}};
        ::poll(fds, 2, pidFd >= 0 ? -1 : 100);
    }
    if (pidFd >= 0) ::close(pidFd);
    return rc;
}

int StartProcess(const char* program, const char* const* args, const char* const* extraEnv, const char* outputPath,
                 ChildProcess* child)
{
    child->m_pid = 0;
    std::vector<char*> env;
    for (char** e = environ; e && *e; ++e) {
        bool replaced = false;
        for (const char* const* x = extraEnv; x && *x && !replaced; ++x) {
            const size_t n = NameLength(*x);
            // "PATH=/x" replaces "PATH=/usr/bin" but not "PATHX=1", because the names must match
            // in full.
            replaced = NameLength(*e) == n && std::strncmp(*e, *x, n) == 0;
        }
        if (!replaced) env.push_back(*e);
    }
    // The extra entries come last, in their given order. They are borrowed pointers and must stay
    // valid until posix_spawn returns.
    for (const char* const* x = extraEnv; x && *x; ++x) env.push_back(const_cast<char*>(*x));
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) return rc;
    if (outputPath) {
        // No O_CLOEXEC: the child closes its descriptor 1 before the open, so the file
        // lands on 1 itself and must stay open across the exec.
        rc = posix_spawn_file_actions_addopen(&actions, 1, outputPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Errors go to the same open file as output.
        if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = 0;
    if (rc == 0) rc = posix_spawn(&pid, program, &actions, nullptr, const_cast<char* const*>(args), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // On failure m_pid stays 0, so later calls on this child return ECHILD or ESRCH.
    if (rc == 0) child->m_pid = int32_t(pid);
    return rc;
}

int KillProcess(const ChildProcess& child)
{
    if (child.m_pid <= 0) return ESRCH;
    return ::kill(pid_t(child.m_pid), SIGKILL) == 0 ? 0 : errno;
}

int InterruptProcess(const ChildProcess& child, bool terminate)
{
    if (child.m_pid <= 0) return ESRCH;
    return ::kill(pid_t(child.m_pid), terminate ? SIGTERM : SIGINT) == 0 ? 0 : errno;
}

int WaitProcess(const ChildProcess& child, int* exitCode)
{
    if (child.m_pid <= 0) return ECHILD;
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid_t(child.m_pid), &status, 0);
        if (r >= 0) break;
        if (errno != EINTR) return errno;
    }
    *exitCode = ExitCodeOf(status);
    return 0;
}

int AppendToFileDurably(const char* path, const void* bytes, size_t n)
{
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    const char* p = static_cast<const char*>(bytes);
    int rc = 0;
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            rc = errno;
            break;
        }
        p += w;
        n -= size_t(w);
    }
    // The data is synced before returning. A close error is reported only when nothing failed
    // before it.
    if (rc == 0 && ::fsync(fd) != 0) rc = errno;
    if (::close(fd) != 0 && rc == 0) rc = errno;
    return rc;
}

} // namespace vorn
