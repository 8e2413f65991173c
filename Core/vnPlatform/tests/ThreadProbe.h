// For tests that must act while another thread of the process waits: the calling
// thread's id, and whether a thread sits in poll(2) now (read from /proc, so that a test
// learns it without timing assumptions).
#pragma once
#include <cstdint>
#include <cstdio>
#include <sys/syscall.h>
#include <unistd.h>

namespace vorn::test {

inline int32_t CurrentThreadId() { return int32_t(::syscall(SYS_gettid)); }

// True while the thread tid of this process waits in poll(2) or ppoll(2).
inline bool ThreadWaitsInPoll(int32_t tid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", int(tid));
    std::FILE* f = std::fopen(path, "r");
    if (!f) return false;
    long number = -1;
    const bool read = std::fscanf(f, "%ld", &number) == 1;
    std::fclose(f);
    return read && (number == SYS_poll || number == SYS_ppoll);
}

} // namespace vorn::test
