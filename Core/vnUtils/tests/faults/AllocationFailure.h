// Allocation-failure injection for tests: the Nth allocation counted fails. Counted are
// the allocations of the armed thread only (ThisThread: the run is repeatable) or of
// every thread (AllThreads: background threads fail too, in an order that varies).
//
// What is counted and failed: operator new (which the test program replaces: it throws
// std::bad_alloc), the framework heap's MemAlloc (null, which its callers turn into
// std::bad_alloc) and, in builds without a sanitizer, the C library's allocator itself:
// the test program defines malloc, calloc, realloc, free, posix_memalign, aligned_alloc
// and memalign over the C library's (reached through its __libc_ entry points; the shim
// allocates nothing), so that the C library's own allocations (thread creation, stdio,
// thread-local registrations) fail too. Under a sanitizer, which owns malloc, only
// operator new and MemAlloc are failed (MallocInterposed() says which).
//
// Two ways for memory to fail:
//   - passing (ArmAllocationFailure): the Nth allocation fails, or a run of them (burst:
//     the Nth and the burst - 1 next ones of the scope), and later ones succeed again;
//   - staying short (ArmMemoryShortage), as a real limit makes it: from the Nth allocation
//     counted on, every allocation of every thread fails, until the test says that
//     memory comes back (MemoryComesBack). A scenario arms it, runs its work and its
//     whole failure path (the catch, the close, the report, the threads' ends) with
//     memory short, and only once that has returned lets memory come back and runs its
//     checks.
//
//     ArmMemoryShortage(FaultScope::AllThreads, n);
//     const bool done = RunTheWork();   // catches, closes, reports: with no memory
//     MemoryComesBack();
//     CheckWhatItLeft(done);
//     DisarmAllocationFailure();        // counts, and ends any arming
//
// Threads holding a NotCounted (a watchdog, the test's bookkeeping) are never counted
// nor failed.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vorn::test {

enum class FaultScope : int { Off = 0, ThisThread = 1, AllThreads = 2 };

// Counts allocations from now on in scope and fails the nth (n >= 1) and the burst - 1
// after it; n = 0 counts without failing. Call with no other thread allocating through the counted paths
// being relied upon (the count of other threads is not repeatable anyway).
void ArmAllocationFailure(FaultScope scope, int64_t n, int32_t burst = 1);
// Counts allocations from now on in scope; the nth (n >= 1) fails, and from then on
// every allocation of every thread fails until MemoryComesBack or
// DisarmAllocationFailure; n = 0 counts without failing.
void ArmMemoryShortage(FaultScope scope, int64_t n);
// Ends a shortage (and any further failure of the arming); the count goes on.
void MemoryComesBack();
// Memory is short now (a shortage was armed and its nth allocation reached).
bool MemoryIsShort();
// Stops counting and failing; returns the number of allocations counted.
int64_t DisarmAllocationFailure();
// Failures injected since the last arming.
int32_t InjectedFailures();
// The C library's allocator is failed too (builds without a sanitizer).
bool MallocInterposed();

// The allocations of the calling thread are never counted nor failed while one lives
// (the test's own bookkeeping, its watchdog).
class NotCounted {
public:
    NotCounted();
    ~NotCounted();
    NotCounted(const NotCounted&) = delete;
    NotCounted& operator=(const NotCounted&) = delete;
};

} // namespace vorn::test
