// A framework thread's stack reserves 1 MiB of address space, not the system's default
// 8 MiB: under an address-space limit a dozen threads' stacks would otherwise take much
// of it. (Under a sanitizer, which sizes the stacks itself, there is nothing to see.)
#include "vnPlatform/Thread.h"
#include <gtest/gtest.h>
#include <cstddef>
#include <pthread.h>

using namespace vorn;

namespace {

uint32_t MeasureStack(void* arg)
{
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    *static_cast<size_t*>(arg) = size;
    return 0;
}

} // namespace

TEST(ThreadStack, AFrameworkThreadReservesLittleStack)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's own thread creation sizes the stacks";
#endif
    size_t size = 0;
    uint32_t id = 0;
    PlatformHandle* h = nullptr;
    ASSERT_EQ(CreateThreadHandle(&MeasureStack, &size, &id, &h), 0);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    EXPECT_GE(size, size_t(256) << 10);
    EXPECT_LE(size, size_t(1) << 20);
}
