// Threads over the system's thread library: creation with the new thread's id known
// before the creator goes on, names, nice values and sleeping. A thread handle is
// waited on and closed through the calls of Sync.h.
#pragma once
#include "vnPlatform/Sync.h"
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vorn {

using ThreadEntry = uint32_t (*)(void* arg);

// Starts entry(arg) on a new thread with a stack of 1 MiB (more under the sanitizers),
// not the system's default 8 MiB: entry must not need a deep stack. The new thread stores
// its id in *threadId before entry runs, and this call returns only after that. Returns
// 0 and stores the handle, or returns an errno value and stores null.
int CreateThreadHandle(ThreadEntry entry, void* arg, uint32_t* threadId, PlatformHandle** out);

// The kernel's id of the calling thread.
uint32_t GetCurrentThreadId();

// Names the calling thread; the name is cut to the 15 bytes the kernel keeps (at a
// UTF-8 character boundary).
void SetCurrentThreadName(const char* name);
// The calling thread's name into buf (NUL-terminated); false when it cannot be read.
bool GetCurrentThreadName(char* buf, size_t size);

// Nice value of the process's main thread (the base that thread priorities offset).
int GetProcessNice();
// Nice value of a thread; returns 0 and stores it, or an errno value.
int GetThreadNice(uint32_t threadId, int* nice);
// Sets a thread's nice value (clamped to -20 .. 19); returns 0 or an errno value
// (EPERM or EACCES when a raise is refused).
int SetThreadNice(uint32_t threadId, int nice);

void SleepMilliseconds(uint32_t ms);

// Test support: after skip more successful creations, the next thread creation fails
// once with errorCode.
void InjectThreadCreateFailure(int skip, int errorCode);

// Thread slots: per-thread pointers under keys of the thread library that are all made
// at once before main (or at their first use, if that comes earlier), so that they are
// among the first keys of the process. The thread library keeps the values of those in
// the thread's own record: reading or setting a slot allocates nothing and cannot fail
// (unlike a C++ thread_local with a destructor, which the C library registers with an
// allocation at the thread's first use, ending the process when that fails). When a
// thread that left a value in a slot ends, the slot's cleanup runs with the value; the
// main thread's values are left at exit.
constexpr int kThreadSlots = 16;
using ThreadSlotCleanup = void (*)(void* value);
// Gives *slot a slot of its own with this cleanup if it has none yet (once, whichever
// thread asks first; *slot starts at -1) and returns it; -1 when every slot is taken.
int ClaimThreadSlot(std::atomic<int>* slot, ThreadSlotCleanup cleanup);
// The calling thread's value of a claimed slot (null until it sets one).
void* GetThreadSlot(int slot);
void SetThreadSlot(int slot, void* value);

} // namespace vorn
