// The memory a container's cgroups leave the process, read from trees of files laid out
// as /proc and the cgroup mounts show them: cgroup v1 and v2, limits on the way up,
// "max" and v1's no-limit value, a cgroup hidden by a namespace or not under the mount,
// a subtree mounted as the root, missing files, and a mount point with a blank.
#include "vnPlatform/Memory.h"
#include <gtest/gtest.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

using namespace vorn;
namespace fs = std::filesystem;

namespace {

// One mebibyte, 1048576 bytes, the unit in which every case states its sizes.
constexpr uint64_t MiB = uint64_t(1) << 20;
// What GetContainerMemory reports, for both limit and left, when the cases expect no limit to be
// found.
constexpr uint64_t None = UINT64_MAX;

// A mountinfo line: root within the hierarchy "/", mount point, options, then after " - " the type
// cgroup and the super options naming memory, which set it apart from the cpu mount in
// kOtherMounts.
const char* const kV1Mount = "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime shared:9 - cgroup cgroup rw,memory\n";
const char* const kV2Mount = "30 23 0:27 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
// An ext4 root and a v1 cpu mount placed before the memory mounts, so those cases show that mounts
// of other types and controllers are passed over.
const char* const kOtherMounts = "25 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                                 "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";

// Bytes(192) gives "201326592\n": the value in bytes with the trailing newline the cgroup files
// carry.
std::string Bytes(uint64_t mib) { return std::to_string(mib * MiB) + "\n"; }

struct Case {
    const char* name;
    // Paths are written as on the real system, absolute; each is placed under the case's root when
    // the files are created.
    std::vector<std::pair<std::string, std::string>> files; // path under the root, content
    // The expected limit: the least limit found on the way up, or None.
    uint64_t limit;
    // The expected room left: the least of limit minus usage over the limited levels, never below
    // 0, or None.
    uint64_t left;
};

} // namespace

TEST(ContainerMemory, ReadsTheLimitsOfTheProcesssCgroups)
{
    const std::string v1 = "/sys/fs/cgroup/memory";
    const std::string v2 = "/sys/fs/cgroup";
    // The value these cases use for v1's no-limit; a level holding it is passed over like v2's
    // "max".
    const std::string unlimitedV1 = "9223372036854771712\n";
    // Limit and room are taken level by level. In "v1: a larger parent limit that leaves less", b
    // gives 192 - 40 = 152 and a gives 300 - 250 = 50, so limit is min(192, 300) = 192 and left is
    // min(152, 50) = 50. With both hierarchies limited, v1's 96 - 6 = 90 and v2's 80 - 10 = 70
    // give 80 and 70. The "\040" in a mount point is mountinfo's octal escape for a blank, so the
    // files sit under "/mnt/cg two".
    const Case cases[] = {
        {"v1: its own cgroup's limit",
         {{"/proc/self/cgroup", "5:cpu:/\n4:memory:/a/b\n0::/\n"},
          {"/proc/self/mountinfo", std::string(kOtherMounts) + kV1Mount},
          {v1 + "/a/b/memory.limit_in_bytes", Bytes(192)},
          {v1 + "/a/b/memory.usage_in_bytes", Bytes(40)},
          {v1 + "/a/memory.limit_in_bytes", unlimitedV1},
          {v1 + "/a/memory.usage_in_bytes", Bytes(500)},
          {v1 + "/memory.limit_in_bytes", unlimitedV1},
          {v1 + "/memory.usage_in_bytes", Bytes(9000)}},
         192 * MiB,
         152 * MiB},
        {"v1: a parent's smaller limit, and what the parent's other children take",
         {{"/proc/self/cgroup", "4:memory,hugetlb:/a/b\n"},
          {"/proc/self/mountinfo", "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,hugetlb,memory\n"},
          {v1 + "/a/b/memory.limit_in_bytes", Bytes(192)},
          {v1 + "/a/b/memory.usage_in_bytes", Bytes(40)},
          {v1 + "/a/memory.limit_in_bytes", Bytes(100)},
          {v1 + "/a/memory.usage_in_bytes", Bytes(90)}},
         100 * MiB,
         10 * MiB},
        {"v1: a larger parent limit that leaves less",
         {{"/proc/self/cgroup", "4:memory:/a/b\n"},
          {"/proc/self/mountinfo", kV1Mount},
          {v1 + "/a/b/memory.limit_in_bytes", Bytes(192)},
          {v1 + "/a/b/memory.usage_in_bytes", Bytes(40)},
          {v1 + "/a/memory.limit_in_bytes", Bytes(300)},
          {v1 + "/a/memory.usage_in_bytes", Bytes(250)}},
         192 * MiB,
         50 * MiB},
        {"v1: no limit anywhere",
         {{"/proc/self/cgroup", "4:memory:/a\n"},
          {"/proc/self/mountinfo", kV1Mount},
          {v1 + "/a/memory.limit_in_bytes", unlimitedV1},
          {v1 + "/a/memory.usage_in_bytes", Bytes(40)},
          {v1 + "/memory.limit_in_bytes", "9223372036854710272\n"}}, // with 64 KiB pages
         None,
         None},
        {"v2: its own cgroup's limit below a parent's \"max\"",
         {{"/proc/self/cgroup", "0::/user.slice/build.scope\n"},
          {"/proc/self/mountinfo", std::string(kOtherMounts) + kV2Mount},
          {v2 + "/user.slice/build.scope/memory.max", Bytes(256)},
          {v2 + "/user.slice/build.scope/memory.current", Bytes(56)},
          {v2 + "/user.slice/memory.max", "max\n"},
          {v2 + "/user.slice/memory.current", Bytes(3000)}},
         256 * MiB,
         200 * MiB},
        {"v2: \"max\" everywhere, no file at the root",
         {{"/proc/self/cgroup", "0::/a\n"},
          {"/proc/self/mountinfo", kV2Mount},
          {v2 + "/a/memory.max", "max\n"},
          {v2 + "/a/memory.current", Bytes(56)}},
         None,
         None},
        {"v2: nested limits",
         {{"/proc/self/cgroup", "0::/a/b/c\n"},
          {"/proc/self/mountinfo", kV2Mount},
          {v2 + "/a/b/c/memory.max", Bytes(512)},
          {v2 + "/a/b/c/memory.current", Bytes(12)},
          {v2 + "/a/b/memory.max", "max\n"},
          {v2 + "/a/b/memory.current", Bytes(20)},
          {v2 + "/a/memory.max", Bytes(64)},
          {v2 + "/a/memory.current", Bytes(30)}},
         64 * MiB,
         34 * MiB},
        {"v2: a cgroup that the namespace hides: the mount's root holds the process's view",
         {{"/proc/self/cgroup", "0::/../../system.slice/other\n"},
          {"/proc/self/mountinfo", kV2Mount},
          {v2 + "/memory.max", Bytes(64)},
          {v2 + "/memory.current", Bytes(4)},
          {v2 + "/system.slice/other/memory.max", Bytes(1)}},
         64 * MiB,
         60 * MiB},
        {"v1: a cgroup path that the mount does not have: the mount's root",
         {{"/proc/self/cgroup", "4:memory:/docker/abc\n"},
          {"/proc/self/mountinfo", kV1Mount},
          {v1 + "/memory.limit_in_bytes", Bytes(128)},
          {v1 + "/memory.usage_in_bytes", Bytes(28)}},
         128 * MiB,
         100 * MiB},
        {"v1: the container's cgroup mounted as the root, the process below it",
         {{"/proc/self/cgroup", "4:memory:/docker/abc/inner\n"},
          {"/proc/self/mountinfo", "36 32 0:33 /docker/abc /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"},
          {v1 + "/inner/memory.limit_in_bytes", unlimitedV1},
          {v1 + "/inner/memory.usage_in_bytes", Bytes(10)},
          {v1 + "/memory.limit_in_bytes", Bytes(300)},
          {v1 + "/memory.usage_in_bytes", Bytes(20)}},
         300 * MiB,
         280 * MiB},
        {"hybrid: v1's memory controller beside a v2 hierarchy without it",
         {{"/proc/self/cgroup", "4:memory:/a\n0::/a\n"},
          {"/proc/self/mountinfo",
           std::string(kV1Mount) + "42 32 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
          {v1 + "/a/memory.limit_in_bytes", Bytes(96)},
          {v1 + "/a/memory.usage_in_bytes", Bytes(6)},
          {v2 + "/unified/a/cgroup.procs", "1\n"}},
         96 * MiB,
         90 * MiB},
        {"v1 and v2 both limited: the lesser",
         {{"/proc/self/cgroup", "4:memory:/a\n0::/b\n"},
          {"/proc/self/mountinfo",
           std::string(kV1Mount) + "42 32 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
          {v1 + "/a/memory.limit_in_bytes", Bytes(96)},
          {v1 + "/a/memory.usage_in_bytes", Bytes(6)},
          {v2 + "/unified/b/memory.max", Bytes(80)},
          {v2 + "/unified/b/memory.current", Bytes(10)}},
         80 * MiB,
         70 * MiB},
        {"no mountinfo: where the hierarchies are usually mounted",
         {{"/proc/self/cgroup", "4:memory:/a\n"},
          {v1 + "/a/memory.limit_in_bytes", Bytes(48)},
          {v1 + "/a/memory.usage_in_bytes", Bytes(8)}},
         48 * MiB,
         40 * MiB},
        {"a mount point with a blank in its name",
         {{"/proc/self/cgroup", "0::/a\n"},
          {"/proc/self/mountinfo", "30 23 0:27 / /mnt/cg\\040two rw - cgroup2 none rw\n"},
          {"/mnt/cg two/a/memory.max", Bytes(32)},
          {"/mnt/cg two/a/memory.current", Bytes(2)}},
         32 * MiB,
         30 * MiB},
        {"usage beyond the limit leaves nothing",
         {{"/proc/self/cgroup", "0::/a\n"},
          {"/proc/self/mountinfo", kV2Mount},
          {v2 + "/a/memory.max", Bytes(32)},
          {v2 + "/a/memory.current", Bytes(33)}},
         32 * MiB,
         0},
        {"a limit without a usage file leaves the whole limit",
         {{"/proc/self/cgroup", "0::/a\n"},
          {"/proc/self/mountinfo", kV2Mount},
          {v2 + "/a/memory.max", Bytes(32)}},
         32 * MiB,
         32 * MiB},
        {"damaged files set no limit",
         {{"/proc/self/cgroup", "4:memory:/a\n"},
          {"/proc/self/mountinfo", kV1Mount},
          {v1 + "/a/memory.limit_in_bytes", "lots\n"},
          {v1 + "/a/memory.usage_in_bytes", Bytes(1)}},
         None,
         None},
        {"no memory controller", {{"/proc/self/cgroup", "5:cpu:/a\n"}, {"/proc/self/mountinfo", kV1Mount}}, None, None},
        {"no /proc/self/cgroup", {{"/proc/self/mountinfo", kV1Mount}, {v1 + "/memory.limit_in_bytes", Bytes(8)}}, None,
         None},
    };
    // Named by the process id, so runs that overlap use different trees.
    const fs::path base = fs::temp_directory_path() / ("vorn-cgroups-" + std::to_string(::getpid()));
    int index = 0;
    for (const Case& c : cases) {
        // A directory per case, so files written for one case, such as a root-level limit, are
        // never seen by the next.
        const fs::path root = base / std::to_string(index++);
        for (const auto& [path, content] : c.files) {
            // Dropping the leading slash matters: joining an absolute path with std::filesystem's
            // operator/ would replace root and write into the real /proc or /sys.
            const fs::path p = root / path.substr(1);
            fs::create_directories(p.parent_path());
            // The temporary stream is flushed and closed at the end of the statement, so each file
            // is complete before it is read.
            std::ofstream(p) << content;
        }
        // Every path the reader opens is taken under root, so it sees only this case's tree.
        const ContainerMemory m = GetContainerMemory(root.c_str());
        // The case's name labels a failure, since all cases share one test.
        EXPECT_EQ(m.limit, c.limit) << c.name;
        EXPECT_EQ(m.left, c.left) << c.name;
    }
    // EXPECT failures do not leave the test, so this cleanup runs even when a case fails.
    fs::remove_all(base);
}

// The system's own: whatever the machine, what is left is never more than the limit.
TEST(ContainerMemory, TheSystemsOwnIsConsistent)
{
    // With no root given it reads the machine's real /proc and cgroup mounts, whatever they hold.
    const ContainerMemory m = GetContainerMemory();
    // Also holds with no limit, where both fields are None and UINT64_MAX <= UINT64_MAX.
    EXPECT_LE(m.left, m.limit);
    if (m.limit != None) {
        // A limit that was found is never zero.
        EXPECT_GT(m.limit, 0u);
    }
}
