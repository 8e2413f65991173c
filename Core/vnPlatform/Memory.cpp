#include "vnPlatform/Memory.h"
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define VORN_HAVE_SINGLE_THREADED 1
#endif
#include <unistd.h>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace vorn {

namespace {

void* MapAnonymous(void* hint, size_t bytes, int prot, int extraFlags)
{
    void* p = ::mmap(hint, bytes, prot, MAP_PRIVATE | MAP_ANONYMOUS | extraFlags, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// ---- Memory cgroups. Everything here is in fixed storage: nothing allocates.

constexpr size_t kPathBytes = 4096;

// root + a + b into out; false when it does not fit.
bool JoinPath(char* out, const char* root, const char* a, const char* b = "")
{
    const int n = std::snprintf(out, kPathBytes, "%s%s%s", root, a, b);
    return n >= 0 && size_t(n) < kPathBytes;
}

int OpenForReading(const char* path)
{
    int fd;
    do fd = ::open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Lines of a file through a fixed buffer; a line longer than the caller's buffer is cut.
class LineReader {
public:
    explicit LineReader(const char* path) : m_fd(OpenForReading(path)) {}
    ~LineReader()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    bool IsOpen() const { return m_fd >= 0; }

    // The next line, without its end, into line (size bytes, NUL-terminated); false at
    // the end of the file or on a read error.
    bool Next(char* line, size_t size)
    {
        size_t n = 0;
        bool any = false;
        for (;;) {
            if (m_pos == m_len && !Fill()) {
                line[n] = 0;
                return any;
            }
            any = true;
            const char c = m_buf[m_pos++];
            if (c == '\n') break;
            if (n + 1 < size) line[n++] = c;
        }
        line[n] = 0;
        return true;
    }

private:
    bool Fill()
    {
        if (m_fd < 0) return false;
        ssize_t n;
        do n = ::read(m_fd, m_buf, sizeof m_buf);
        while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        m_len = size_t(n);
        m_pos = 0;
        return true;
    }

    int m_fd;
    char m_buf[4096];
    size_t m_len = 0;
    size_t m_pos = 0;
};

// A file that holds one number, or "max": true and the value (UINT64_MAX for none) when
// it could be read.
bool ReadNumberFile(const char* path, uint64_t* value)
{
    LineReader r(path);
    char line[64];
    if (!r.Next(line, sizeof line)) return false;
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (std::strncmp(p, "max", 3) == 0) {
        *value = UINT64_MAX;
        return true;
    }
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (v > (UINT64_MAX - 9) / 10) {
            v = UINT64_MAX;
            break;
        }
        v = v * 10 + uint64_t(*p - '0');
    }
    // A v1 cgroup without a limit shows the largest page-aligned long (2^63 less a page).
    *value = v >= (uint64_t(1) << 62) ? UINT64_MAX : v;
    return true;
}

// Whether the path begins with the directory prefix ("/" begins every path).
bool IsPathPrefix(const char* prefix, const char* path)
{
    size_t n = std::strlen(prefix);
    while (n > 0 && prefix[n - 1] == '/') --n;
    return std::strncmp(prefix, path, n) == 0 && (path[n] == 0 || path[n] == '/');
}

// A cgroup path that lies outside the process's cgroup namespace shows as "/.." and up.
bool IsHiddenPath(const char* path) { return std::strncmp(path, "/..", 3) == 0 && (path[3] == 0 || path[3] == '/'); }

// One hierarchy that has the memory controller: the process's cgroup in it and the
// mount that shows it (the cgroup the mount's root is, and where it is mounted).
struct Hierarchy {
    bool inCgroup = false; // the process has a line for it in /proc/self/cgroup
    bool mounted = false;
    char path[kPathBytes] = {};
    char mountRoot[kPathBytes] = {};
    char mountPoint[kPathBytes] = {};
};

// Copies a field of mountinfo, undoing its octal escapes (\040 for a blank).
void CopyUnescaped(char* out, const char* b, const char* e)
{
    size_t n = 0;
    while (b < e && n + 1 < kPathBytes) {
        if (b[0] == '\\' && e - b >= 4 && b[1] >= '0' && b[1] <= '3' && b[2] >= '0' && b[2] <= '7' && b[3] >= '0' &&
            b[3] <= '7') {
            out[n++] = char((b[1] - '0') * 64 + (b[2] - '0') * 8 + (b[3] - '0'));
            b += 4;
        } else {
            out[n++] = *b++;
        }
    }
    out[n] = 0;
}

// Whether the comma-separated list [b, e) holds word.
bool ListHas(const char* b, const char* e, const char* word)
{
    const size_t w = std::strlen(word);
    while (b < e) {
        const char* c = b;
        while (c < e && *c != ',') ++c;
        if (size_t(c - b) == w && std::strncmp(b, word, w) == 0) return true;
        b = c + 1;
    }
    return false;
}

// The process's cgroups of the memory controller, from a /proc/self/cgroup line:
// "N:controller,list:/path" (v1) or "0::/path" (v2).
void TakeCgroupLine(const char* line, Hierarchy& v1, Hierarchy& v2)
{
    const char* c1 = std::strchr(line, ':');
    if (!c1) return;
    const char* c2 = std::strchr(c1 + 1, ':');
    if (!c2) return;
    Hierarchy* h = nullptr;
    if (c2 == c1 + 1 && c1 - line == 1 && line[0] == '0') h = &v2;
    else if (ListHas(c1 + 1, c2, "memory")) h = &v1;
    if (!h || h->inCgroup || std::strlen(c2 + 1) + 1 > kPathBytes) return;
    std::strcpy(h->path, c2 + 1);
    h->inCgroup = true;
}

// A mount of a hierarchy, from a /proc/self/mountinfo line: "id parent dev root
// mountpoint options [optional fields] - fstype source superoptions". Of several mounts
// of one hierarchy, the first that shows the process's cgroup is taken, else the first.
void TakeMountLine(const char* line, Hierarchy& v1, Hierarchy& v2)
{
    const char* f[16][2];
    int n = 0;
    for (const char* p = line; *p && n < 16;) {
        while (*p == ' ') ++p;
        if (!*p) break;
        const char* b = p;
        while (*p && *p != ' ') ++p;
        f[n][0] = b;
        f[n][1] = p;
        ++n;
    }
    int dash = 6;
    while (dash < n && !(f[dash][1] - f[dash][0] == 1 && f[dash][0][0] == '-')) ++dash;
    if (dash + 3 >= n) return;
    const char* type = f[dash + 1][0];
    const size_t typeLength = size_t(f[dash + 1][1] - type);
    Hierarchy* h = nullptr;
    if (typeLength == 7 && std::strncmp(type, "cgroup2", 7) == 0) h = &v2;
    else if (typeLength == 6 && std::strncmp(type, "cgroup", 6) == 0 && ListHas(f[dash + 3][0], f[dash + 3][1], "memory"))
        h = &v1;
    if (!h) return;
    char root[kPathBytes];
    CopyUnescaped(root, f[3][0], f[3][1]);
    const bool shows = h->inCgroup && !IsHiddenPath(h->path) && IsPathPrefix(root, h->path);
    if (h->mounted && (!shows || IsPathPrefix(h->mountRoot, h->path))) return;
    std::strcpy(h->mountRoot, root);
    CopyUnescaped(h->mountPoint, f[4][0], f[4][1]);
    h->mounted = true;
}

// The limit and what is left at one cgroup directory into r.
void ReadCgroupLevel(const char* dir, const char* limitFile, const char* usageFile, ContainerMemory& r)
{
    char path[kPathBytes];
    uint64_t limit = UINT64_MAX;
    if (!JoinPath(path, dir, "/", limitFile) || !ReadNumberFile(path, &limit) || limit == UINT64_MAX) return;
    uint64_t usage = 0;
    if (!JoinPath(path, dir, "/", usageFile) || !ReadNumberFile(path, &usage) || usage == UINT64_MAX) usage = 0;
    r.limit = std::min(r.limit, limit);
    r.left = std::min(r.left, limit > usage ? limit - usage : 0);
}

// Every cgroup from the process's own up to the mount's root, into r; only the mount's
// root when the process's cgroup is not shown there.
void ReadHierarchy(const char* root, const Hierarchy& h, const char* limitFile, const char* usageFile,
                   ContainerMemory& r)
{
    if (!h.inCgroup || !h.mounted) return;
    char top[kPathBytes];
    if (!JoinPath(top, root, h.mountPoint)) return;
    size_t topLength = std::strlen(top);
    while (topLength > 1 && top[topLength - 1] == '/') top[--topLength] = 0;
    char dir[kPathBytes];
    bool walk = !IsHiddenPath(h.path) && IsPathPrefix(h.mountRoot, h.path);
    if (walk) {
        size_t skip = std::strlen(h.mountRoot);
        while (skip > 0 && h.mountRoot[skip - 1] == '/') --skip;
        walk = JoinPath(dir, top, h.path + skip) && ::access(dir, F_OK) == 0;
    }
    if (!walk) {
        ReadCgroupLevel(top, limitFile, usageFile, r);
        return;
    }
    size_t length = std::strlen(dir);
    for (;;) {
        while (length > topLength && dir[length - 1] == '/') dir[--length] = 0;
        ReadCgroupLevel(dir, limitFile, usageFile, r);
        if (length <= topLength) return;
        while (length > topLength && dir[length - 1] != '/') --length;
        dir[length] = 0;
    }
}

} // namespace

ContainerMemory GetContainerMemory(const char* root)
{
    ContainerMemory r;
    if (!root) root = "";
    Hierarchy v1, v2;
    char path[kPathBytes];
    char line[2 * kPathBytes + 512];
    {
        if (!JoinPath(path, root, "/proc/self/cgroup")) return r;
        LineReader cgroups(path);
        while (cgroups.Next(line, sizeof line)) TakeCgroupLine(line, v1, v2);
    }
    if (!v1.inCgroup && !v2.inCgroup) return r;
    if (!JoinPath(path, root, "/proc/self/mountinfo")) return r;
    LineReader mounts(path);
    if (mounts.IsOpen()) {
        while (mounts.Next(line, sizeof line)) TakeMountLine(line, v1, v2);
    } else {
        // Where they are usually mounted.
        std::strcpy(v1.mountRoot, "/");
        std::strcpy(v1.mountPoint, "/sys/fs/cgroup/memory");
        std::strcpy(v2.mountRoot, "/");
        std::strcpy(v2.mountPoint, "/sys/fs/cgroup");
        v1.mounted = v2.mounted = true;
    }
    ReadHierarchy(root, v1, "memory.limit_in_bytes", "memory.usage_in_bytes", r);
    ReadHierarchy(root, v2, "memory.max", "memory.current", r);
    return r;
}

void BoundAllocatorMemory(int arenas)
{
#ifdef M_ARENA_MAX
    ::mallopt(M_ARENA_MAX, arenas);
#else
    (void)arenas;
#endif
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
    ::mallopt(M_MMAP_THRESHOLD, kAllocatorMappedBytes);
    ::mallopt(M_TRIM_THRESHOLD, kAllocatorKeptTopBytes);
#endif
}

uint64_t AddressSpaceLimit()
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return uint64_t(limit.rlim_cur);
}

uint64_t DataLimit()
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_DATA, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return uint64_t(limit.rlim_cur);
}

uint64_t PhysicalMemoryBytes()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    return pages > 0 ? uint64_t(pages) * SystemPageSize() : 0;
}

ProcessFootprint GetProcessFootprint()
{
    // /proc/self/statm: size resident shared text lib data dt, in pages. Read with
    // plain system calls into fixed storage: nothing here allocates.
    ProcessFootprint f;
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return f;
    char text[256];
    ssize_t n;
    do n = ::read(fd, text, sizeof text - 1);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return f;
    text[n] = 0;
    uint64_t fields[7] = {};
    const char* p = text;
    for (int i = 0; i < 7 && *p; ++i) {
        while (*p == ' ') ++p;
        while (*p >= '0' && *p <= '9') fields[i] = fields[i] * 10 + uint64_t(*p++ - '0');
    }
    const uint64_t page = SystemPageSize();
    f.addressSpace = fields[0] * page;
    f.resident = fields[1] * page;
    f.data = fields[5] * page;
    return f;
}

size_t SystemPageSize()
{
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? size_t(size) : 4096;
}

void* MapSystemPages(size_t bytes)
{
    return MapAnonymous(nullptr, bytes, PROT_READ | PROT_WRITE, 0);
}

void* MapSystemPagesWithRoom(size_t bytes, size_t room)
{
    if (room != 0 && bytes + room > bytes) {
        // Reserve the whole span without backing, lay the pages over its start and give
        // the rest back: the addresses after the pages are then free, and new mappings
        // of others go to the top of that gap first.
        if (void* span = MapAnonymous(nullptr, bytes + room, PROT_NONE, MAP_NORESERVE)) {
            void* p = MapAnonymous(span, bytes, PROT_READ | PROT_WRITE, MAP_FIXED);
            if (p == span) {
                ::munmap(static_cast<char*>(span) + bytes, room);
                return p;
            }
            ::munmap(span, bytes + room);
        }
    }
    return MapSystemPages(bytes);
}

void* MapSystemPagesAt(void* at, size_t bytes)
{
    void* p = MapAnonymous(at, bytes, PROT_READ | PROT_WRITE, MAP_FIXED_NOREPLACE);
    if (p && p != at) {
        // A kernel without MAP_FIXED_NOREPLACE takes the address as a hint only.
        ::munmap(p, bytes);
        return nullptr;
    }
    return p;
}

bool UnmapSystemPages(void* p, size_t bytes)
{
    return ::munmap(p, bytes) == 0;
}

const char* SingleThreadFlag()
{
#ifdef VORN_HAVE_SINGLE_THREADED
    return &__libc_single_threaded;
#else
    static const char never = 0;
    return &never;
#endif
}

uint32_t MillisecondTicks()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

} // namespace vorn
