// The counting behind AllocationFailure.h, the replaced global operator new and delete
// of the test program and, in builds without a sanitizer, its malloc and kin over the C
// library's.
#include "AllocationFailure.h"
#include "vnUtils/Memory.h"
#include <cerrno>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORN_INTERPOSE_MALLOC 0
#else
#define VORN_INTERPOSE_MALLOC 1
#endif

namespace vorn::test {

namespace {

// All of it constant-initialised and trivially destructible: read by malloc from the
// first allocation of the process to the last, on every thread.
constinit std::atomic<int> g_scope{0};
constinit std::atomic<bool> g_staysShort{false}; // the arming is a shortage
constinit std::atomic<bool> g_short{false};      // ... and its nth allocation was reached
constinit std::atomic<int64_t> g_countdown{0};
constinit std::atomic<int64_t> g_counted{0};
constinit std::atomic<int32_t> g_injected{0};
constinit std::atomic<int32_t> g_burst{1};
constinit thread_local bool t_armed = false;
constinit thread_local int t_notCounted = 0;

bool ShouldFail(size_t) noexcept
{
    const int scope = g_scope.load(std::memory_order_relaxed);
    if (scope == 0 || t_notCounted) [[likely]]
        return false;
    if (g_short.load(std::memory_order_relaxed)) {
        g_injected.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    if (scope == int(FaultScope::ThisThread) && !t_armed) return false;
    g_counted.fetch_add(1, std::memory_order_relaxed);
    const int64_t left = g_countdown.fetch_sub(1, std::memory_order_acq_rel);
    if (left > 1) return false;
    if (g_staysShort.load(std::memory_order_relaxed)) {
        g_short.store(true, std::memory_order_relaxed);
    } else if (left <= 1 - g_burst.load(std::memory_order_relaxed)) {
        return false;
    }
    g_injected.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void Arm(FaultScope scope, int64_t n, int32_t burst, bool staysShort)
{
    g_scope.store(0);
    g_burst.store(burst < 1 ? 1 : burst);
    g_staysShort.store(staysShort);
    g_short.store(false);
    g_counted.store(0);
    g_injected.store(0);
    g_countdown.store(n > 0 ? n : INT64_MAX);
    t_armed = true;
    SetMemAllocFailureHook(&ShouldFail);
    g_scope.store(int(scope));
}

} // namespace

void ArmAllocationFailure(FaultScope scope, int64_t n, int32_t burst) { Arm(scope, n, burst, false); }

void ArmMemoryShortage(FaultScope scope, int64_t n) { Arm(scope, n, 1, true); }

void MemoryComesBack()
{
    // Counting ends first: a thread that saw the arming a moment ago and marks memory
    // short now is not listened to any more.
    g_scope.store(0);
    g_short.store(false);
}

bool MemoryIsShort() { return g_scope.load() != 0 && g_short.load(); }

int64_t DisarmAllocationFailure()
{
    g_scope.store(0);
    g_short.store(false);
    SetMemAllocFailureHook(nullptr);
    t_armed = false;
    return g_counted.load();
}

int32_t InjectedFailures() { return g_injected.load(); }

bool MallocInterposed() { return VORN_INTERPOSE_MALLOC != 0; }

NotCounted::NotCounted() { ++t_notCounted; }
NotCounted::~NotCounted() { --t_notCounted; }

} // namespace vorn::test

#if VORN_INTERPOSE_MALLOC

// The C library's allocator, under names of its own: no lookup (which would allocate)
// is needed to reach it.
extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t n);
void __libc_free(void* p);
void* __libc_memalign(size_t alignment, size_t n);
}

namespace {

inline void* Refused()
{
    errno = ENOMEM;
    return nullptr;
}

inline bool ValidAlignment(size_t a) { return a != 0 && (a & (a - 1)) == 0; }

} // namespace

extern "C" {

void* malloc(size_t n) noexcept
{
    if (vorn::test::ShouldFail(n)) return Refused();
    return __libc_malloc(n);
}

void free(void* p) noexcept { __libc_free(p); }

void* calloc(size_t count, size_t size) noexcept
{
    if (vorn::test::ShouldFail(count * size)) return Refused();
    return __libc_calloc(count, size);
}

void* realloc(void* p, size_t n) noexcept
{
    // Shrinking to nothing frees: not an allocation.
    if (!(p && n == 0) && vorn::test::ShouldFail(n)) return Refused();
    return __libc_realloc(p, n);
}

int posix_memalign(void** out, size_t alignment, size_t n) noexcept
{
    if (!ValidAlignment(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
    if (vorn::test::ShouldFail(n)) return ENOMEM;
    void* p = __libc_memalign(alignment, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

void* aligned_alloc(size_t alignment, size_t n) noexcept
{
    if (!ValidAlignment(alignment)) {
        errno = EINVAL;
        return nullptr;
    }
    if (vorn::test::ShouldFail(n)) return Refused();
    return __libc_memalign(alignment, n);
}

void* memalign(size_t alignment, size_t n) noexcept
{
    if (vorn::test::ShouldFail(n)) return Refused();
    return __libc_memalign(alignment, n);
}

} // extern "C"

#endif

namespace {

// With the C library's allocator interposed, operator new is counted there (once).
void* Allocate(size_t n, size_t alignment)
{
#if !VORN_INTERPOSE_MALLOC
    if (vorn::test::ShouldFail(n)) return nullptr;
#endif
    if (alignment <= alignof(std::max_align_t)) return std::malloc(n ? n : 1);
    void* p = nullptr;
    return ::posix_memalign(&p, alignment, n ? n : 1) == 0 ? p : nullptr;
}

void* AllocateOrThrow(size_t n, size_t alignment)
{
    void* p = Allocate(n, alignment);
    if (!p) throw std::bad_alloc();
    return p;
}

} // namespace

void* operator new(size_t n) { return AllocateOrThrow(n, 0); }
void* operator new[](size_t n) { return AllocateOrThrow(n, 0); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0); }
void* operator new(size_t n, std::align_val_t a) { return AllocateOrThrow(n, size_t(a)); }
void* operator new[](size_t n, std::align_val_t a) { return AllocateOrThrow(n, size_t(a)); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return Allocate(n, size_t(a)); }
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return Allocate(n, size_t(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
