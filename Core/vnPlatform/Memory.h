// Pages of memory from the operating system and a millisecond tick: what the framework
// heap needs from the system (its waiters sleep on a futex, Futex.h).
#pragma once
#include <cstddef>
#include <cstdint>

namespace vorn {

// The size of a memory page (a power of 2).
size_t SystemPageSize();

// Maps `bytes` (a multiple of the page size) of zero-filled read-write memory anywhere;
// null when the system refuses.
void* MapSystemPages(size_t bytes);
// As MapSystemPages, and where the system allows, leaves `room` bytes of unused address
// space right after the mapping, so that MapSystemPagesAt(end) can grow it later.
void* MapSystemPagesWithRoom(size_t bytes, size_t room);
// Maps `bytes` exactly at `at` (page-aligned) when those addresses are unused; null
// otherwise. Never replaces an existing mapping.
void* MapSystemPagesAt(void* at, size_t bytes);
// Unmaps a page-aligned range: a whole mapping, several adjacent ones or part of one.
bool UnmapSystemPages(void* p, size_t bytes);

// A flag that is non-zero while the process has never had a second thread; it turns 0
// (for good) when the first thread is created, before that thread runs. Reading it is
// cheap; the address stays valid for the life of the process.
const char* SingleThreadFlag();

// The address space the process may take in all (its soft limit), in bytes; UINT64_MAX
// when there is no limit.
uint64_t AddressSpaceLimit();

// The data the process may take (its soft limit of private writable memory), in bytes;
// UINT64_MAX when there is no limit.
uint64_t DataLimit();

// The machine's physical memory in bytes; 0 when unknown.
uint64_t PhysicalMemoryBytes();

// What memory cgroups (a container's limit) let the process have, in bytes: the least
// limit on the way from its own cgroup up to the root of the hierarchy, and the least
// that any of those cgroups leaves (its limit less what the cgroup holds already, the
// process included). Cgroup v1's memory controller (memory.limit_in_bytes less
// memory.usage_in_bytes) and v2's (memory.max less memory.current) are both read and the
// lesser taken. The process's cgroup is its line in /proc/self/cgroup, found below the
// mount that /proc/self/mountinfo gives for its hierarchy (or below /sys/fs/cgroup/memory
// and /sys/fs/cgroup when that cannot be read). A cgroup that the mount does not show (a
// cgroup namespace hides the path) is read from the mount's own root, which holds the
// process's own view. UINT64_MAX where there is no limit ("max", or 2^62 and more, as a
// v1 limit shows none); a file that is missing or cannot be read sets no limit.
struct ContainerMemory {
    uint64_t limit = UINT64_MAX;
    uint64_t left = UINT64_MAX;
};
// From the files under root: "" for the system's own, a test's tree otherwise (its
// proc/self/cgroup, proc/self/mountinfo, and the mount points named there, all under
// root). Allocates nothing; reads a few small files.
ContainerMemory GetContainerMemory(const char* root = "");

// Keeps what the C library's allocator reserves and holds small, for a program that
// must live within a limit: at most `arenas` arenas (each a reservation of 64 MiB of
// address space on 64-bit systems, made for threads that allocate at once); blocks of
// kAllocatorMappedBytes and more each mapped on their own and unmapped when freed; and
// free memory at the top of an arena beyond kAllocatorKeptTopBytes given back. (Left
// alone, the allocator raises the last two thresholds as large blocks come and go, up
// to 32 and 64 MiB, and then keeps that much of what the program has freed.) Called
// once at the program's start, before its threads; where the allocator has no such
// settings, nothing happens.
constexpr int kAllocatorMappedBytes = 1 << 20;
constexpr int kAllocatorKeptTopBytes = 4 << 20;
void BoundAllocatorMemory(int arenas);

// What the process takes now, in bytes (0 where unknown): its address space (all its
// mappings, thread stacks and reserved arenas included), its private writable data
// (what the data limit counts) and its resident memory.
struct ProcessFootprint {
    uint64_t addressSpace = 0;
    uint64_t data = 0;
    uint64_t resident = 0;
};
ProcessFootprint GetProcessFootprint();

// Milliseconds of a monotonic clock (wraps after about 49 days).
uint32_t MillisecondTicks();

} // namespace vorn
