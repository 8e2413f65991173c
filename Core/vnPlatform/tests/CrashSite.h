// For tests that run a program in a child process under injected faults: a crash of the
// child (SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL), or a hang that the parent asks about
// (AskWhereItHangs), writes "Crashed in PATH (signal N)" ("Hung in ...") to
// standard error, PATH being the file (program or shared library) of the code that
// crashed: the first frame below the signal that lies outside the C and C++ runtimes
// (abort, raise, the assertion report, std::terminate and the throw of an exception
// that nothing catches are theirs) and outside the allocation and sanitizer entry
// points. The process then ends by the
// signal as before. So a test tells the program's own faults from those of libraries
// that do not survive what was injected.
#pragma once
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <initializer_list>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace vorn::test {

// Frames that only pass the crash on: the C and C++ runtimes, and the allocation,
// abort and sanitizer entry points that a test program defines over them (a failed
// allocation thrown from operator new belongs to the code that asked for it).
inline bool PassesTheCrashOn(const Dl_info& info)
{
    for (const char* lib : {"/libc.so", "/libstdc++.so", "/libgcc_s.so"})
        if (std::strstr(info.dli_fname, lib)) return true;
    if (!info.dli_sname) return false;
    for (const char* name : {"_Znw", "_Zna", "malloc", "calloc", "realloc", "posix_memalign", "aligned_alloc",
                             "memalign", "abort", "raise", "__cxa_", "__interceptor_", "__asan", "__ubsan",
                             "__sanitizer", "_ZN11__sanitizer", "_ZN6__asan"})
        if (std::strncmp(info.dli_sname, name, std::strlen(name)) == 0) return true;
    return false;
}

// Functions of the program that also only pass a crash on (its allocators, which
// throw what the caller asked for): set by ReportCrashSites.
inline const void* g_passingFunctions[8] = {};

inline void WriteSite(const char* what, int sig, void* context)
{
    void* frames[64];
    const int n = backtrace(frames, 64);
    const char* site = "an unknown place";
    // The frames of the handler itself end where the signal came: at the interrupted
    // instruction.
    const void* pc = reinterpret_cast<void*>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
    int first = 1;
    for (int i = 1; i < n; ++i)
        if (frames[i] == pc) first = i;
    for (int i = first; i < n; ++i) {
        Dl_info info;
        if (dladdr(frames[i], &info) == 0) continue;
        for (const void* f : g_passingFunctions)
            if (f && f == info.dli_saddr) first = i + 1;
    }
    for (int i = first; i < n; ++i) {
        Dl_info info;
        if (dladdr(frames[i], &info) == 0 || !info.dli_fname || PassesTheCrashOn(info)) continue;
        site = info.dli_fname;
        break;
    }
    char line[512];
    const int len = std::snprintf(line, sizeof line, "\n%s in %s (signal %d)\n", what, site, sig);
    [[maybe_unused]] const ssize_t w = ::write(2, line, size_t(std::min<int>(len, int(sizeof line) - 1)));
}

inline void WriteCrashSite(int sig, siginfo_t*, void* context) { WriteSite("Crashed", sig, context); }
inline void WriteHangSite(int sig, siginfo_t*, void* context) { WriteSite("Hung", sig, context); }

// passing: up to 8 functions of the program whose frames, and those above them, only
// pass a crash on to their caller.
inline void ReportCrashSites(std::initializer_list<const void*> passing = {})
{
    int i = 0;
    for (const void* f : passing)
        if (i < 8) g_passingFunctions[i++] = f;
    void* warm[2];
    backtrace(warm, 2); // loads the unwinder now, not in a crash
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = &WriteCrashSite;
    sa.sa_flags = SA_RESETHAND | SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) ::sigaction(sig, &sa, nullptr);
    sa.sa_sigaction = &WriteHangSite;
    sa.sa_flags = SA_SIGINFO;
    ::sigaction(SIGUSR2, &sa, nullptr);
}

// A child that seems to hang (it called ReportCrashSites): its main thread writes
// "Hung in PATH (signal N)", PATH being where it waits, as a crash would, and goes on.
inline void AskWhereItHangs(int32_t pid) { ::syscall(SYS_tgkill, pid, pid, SIGUSR2); }

} // namespace vorn::test
