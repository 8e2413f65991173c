// Child processes: start a program with arguments and extra environment entries, end
// it with SIGKILL, wait for it (or for a stop signal, whichever comes first); and an
// append to a file that is on the device before the call returns. Calls return 0 or an
// errno value.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vorn {

struct ChildProcess {
    int32_t m_pid = 0; // 0: none
};

// The running program's own executable (for starting it again as a child).
constexpr const char* kSelfExecutable = "/proc/self/exe";

// Starts program with args (null-terminated; args[0] is the child's argv[0]) and the
// calling process's environment, in which every "NAME=VALUE" of extraEnv (null-
// terminated, may be null) replaces or adds its variable. The child's standard output
// and error go to outputPath (created or emptied) when it is given.
int StartProcess(const char* program, const char* const* args, const char* const* extraEnv, const char* outputPath,
                 ChildProcess* child);

// Sends SIGKILL.
int KillProcess(const ChildProcess& child);

// Sends SIGTERM (terminate) or SIGINT.
int InterruptProcess(const ChildProcess& child, bool terminate);

// Waits until the child ends. *exitCode is its exit status, or minus the number of the
// signal that ended it.
int WaitProcess(const ChildProcess& child, int* exitCode);

// Stop signals (SIGTERM, SIGINT, SIGHUP). While they are caught, each one that comes is
// recorded instead of ending the process, on whatever thread it lands, and wakes
// WaitProcessOrStopSignal. A signal the program ignores stays ignored. Catching replaces
// whatever handled them before (the window library's own handler, say); releasing puts
// that back. Main thread; neither call allocates.
void CatchStopSignals();
void ReleaseStopSignals();
// True once a stop signal was recorded (it stays so until ForgetStopSignal).
bool StopSignalCaught();
void ForgetStopSignal();

// Waits until the child ends (and reaps it: 0, *exitCode as WaitProcess gives it) or a
// stop signal is recorded, one recorded before the call included (EINTR; the child is
// left running). Without CatchStopSignals only the child's end ends the wait. Nothing is
// lost between the check and the wait: the signal's handler wakes the wait through a
// pipe, and the child's end through a descriptor of the child.
int WaitProcessOrStopSignal(const ChildProcess& child, int* exitCode);

// Appends n bytes to the file at path (created when missing) and flushes them to the
// device before returning.
int AppendToFileDurably(const char* path, const void* bytes, size_t n);

} // namespace vorn
