// A decode that cannot get the memory its frame header asks for fails as a
// vorn::JpegException that says so ("out of memory"), never as std::bad_alloc. The decode
// runs in a child process whose allocations are capped at 1 GiB (by the sanitizer's
// allocator in the sanitizer builds, by the address-space limit otherwise), on a stream
// of a few hundred bytes whose frame header claims 30000 x 30000 pixels (2.7 GB), or, a
// progressive grey one, 24000 x 24000: its pixels (576 MB) fit, but not the library's
// own coefficients of the whole image (1.15 GB).
#include "ImageTestUtil.h"
#include "vnImage/Jpeg.h"
#include "vnPlatform/Process.h"
#include "vnPlatform/tests/Sanitizers.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

using namespace vorn;
using namespace vorn::test;

namespace {

constexpr const char* kChildVar = "VORN_JPEG_MEMORY_CHILD";

// Exit codes of the child.
enum ChildOutcome {
    kRefused = 0,
    kBadAlloc = 3,
    kOtherException = 4,
    kDecoded = 5,
    kBitmapKept = 6,
    kNotForMemory = 7,
    kOtherMessage = 8
};

[[noreturn]] void RunChild(bool progressive)
{
    const int side = progressive ? 24000 : 30000;
    std::vector<uint8_t> bytes = progressive ? LibraryJpeg(16, 16, 1, JCS_GRAYSCALE, std::vector<uint8_t>(256, 90), 90, true)
                                             : LibraryJpeg(16, 16, 3, JCS_RGB, RgbGradient(16, 16));
    for (size_t i = 2; i + 9 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == (progressive ? 0xC2 : 0xC0)) {
            bytes[i + 5] = bytes[i + 7] = uint8_t(side >> 8);
            bytes[i + 6] = bytes[i + 8] = uint8_t(side & 0xFF);
            break;
        }
    ResDIB b;
    try {
        b.ReadJpeg(bytes.data(), bytes.size());
    } catch (const JpegException& x) {
        if (!x.IsOutOfMemory()) std::_Exit(kNotForMemory);
        // Not the library's "Insufficient memory (case N)", whose case means nothing to a user.
        if (std::string(x.GetMessage()) != "out of memory") std::_Exit(kOtherMessage);
        std::_Exit(b.IsEmpty() ? kRefused : kBitmapKept);
    } catch (const std::bad_alloc&) {
        std::_Exit(kBadAlloc);
    } catch (...) {
        std::_Exit(kOtherException);
    }
    std::_Exit(kDecoded);
}

// The test binary started as the child runs the decode in place of the tests.
class ChildEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (const char* mode = std::getenv(kChildVar)) RunChild(std::string(mode) == "progressive");
    }
};
::testing::Environment* const kChildEnvironment = ::testing::AddGlobalTestEnvironment(new ChildEnvironment);

} // namespace

TEST(JpegMemory, DecodeWithoutMemoryForItsPixelsIsAJpegException)
{
    // The progressive stream's coefficients come in blocks that a cap per allocation
    // (the sanitizers') does not refuse: only under the address-space limit.
    const bool sanitized = kUnderAddressSanitizer || kUnderThreadSanitizer;
    for (const char* mode : {"pixels", "progressive"}) {
        if (sanitized && std::string(mode) == "progressive") continue;
        SCOPED_TRACE(mode);
        TempDir dir;
        const std::string output = dir.File("child.txt");
        const std::string childEnv = std::string(kChildVar) + "=" + mode;
        ChildProcess child;
        if (sanitized) {
            // A sanitizer's shadow memory needs more address space than any cap: its own
            // allocator caps the child instead.
            const char* const args[] = {"vnImage_tests", nullptr};
            const char* const env[] = {childEnv.c_str(),
                                       kUnderThreadSanitizer
                                           ? "TSAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=1024"
                                           : "ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=1024:detect_leaks=0",
                                       nullptr};
            ASSERT_EQ(StartProcess(kSelfExecutable, args, env, output.c_str(), &child), 0);
        } else {
            const char* prlimit = "/usr/bin/prlimit";
            if (!std::filesystem::exists(prlimit)) GTEST_SKIP() << "no prlimit to cap the child's address space";
            const std::string self = std::filesystem::read_symlink(kSelfExecutable).string();
            const char* const args[] = {"prlimit", "--as=1073741824", self.c_str(), nullptr};
            const char* const env[] = {childEnv.c_str(), nullptr};
            ASSERT_EQ(StartProcess(prlimit, args, env, output.c_str(), &child), 0);
        }
        int code = -1;
        ASSERT_EQ(WaitProcess(child, &code), 0);
        EXPECT_EQ(code, int(kRefused)) << "3: std::bad_alloc, 4: another exception, 5: decoded, 6: bitmap kept, "
                                          "7: not said to be for want of memory, 8: not said as \"out of memory\"\n"
                                       << ReadText(output);
    }
}
