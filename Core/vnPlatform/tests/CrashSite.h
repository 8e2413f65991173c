// For tests that run a program in a child process under injected faults: a crash of the
// child (SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL) writes "Crashed in PATH (signal N)" to
// standard error, PATH being the file (program or shared library) of the code that
// crashed: the first frame below the signal that lies outside the C library (abort,
// raise and the assertion report are the C library's). The process then ends by the
// signal as before. So a test tells the program's own faults from those of libraries
// that do not survive what was injected.
#pragma once
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

namespace vorn::test {

inline void WriteCrashSite(int sig)
{
    void* frames[64];
    const int n = backtrace(frames, 64);
    const char* site = "an unknown place";
    for (int i = 1; i < n; ++i) {
        Dl_info info;
        if (dladdr(frames[i], &info) == 0 || !info.dli_fname) continue;
        if (std::strstr(info.dli_fname, "/libc.so")) continue;
        site = info.dli_fname;
        break;
    }
    char line[512];
    const int len = std::snprintf(line, sizeof line, "\nCrashed in %s (signal %d)\n", site, sig);
    [[maybe_unused]] const ssize_t w = ::write(2, line, size_t(std::min<int>(len, int(sizeof line) - 1)));
}

inline void ReportCrashSites()
{
    void* warm[2];
    backtrace(warm, 2); // loads the unwinder now, not in a crash
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = &WriteCrashSite;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) ::sigaction(sig, &sa, nullptr);
}

} // namespace vorn::test
