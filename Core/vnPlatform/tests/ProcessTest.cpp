// A child started with an output file writes both its standard output and its standard
// error there, in the order written; a wait for a child ends with it or with a stop
// signal.
#include "vnPlatform/Process.h"
#include "vnPlatform/tests/ThreadProbe.h"
#include <gtest/gtest.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

TEST(ChildProcesses, StandardOutputAndErrorBothReachTheOutputFile)
{
    const std::string path =
        (std::filesystem::temp_directory_path() / ("vorn-process-" + std::to_string(getpid()) + ".txt")).string();
    const char* const args[] = {"sh", "-c", "echo out; echo err >&2; echo \"$VORN_PROCESS_TEST\"", nullptr};
    const char* const env[] = {"VORN_PROCESS_TEST=extra", nullptr};
    vorn::ChildProcess child;
    ASSERT_EQ(vorn::StartProcess("/bin/sh", args, env, path.c_str(), &child), 0);
    int status = -1;
    ASSERT_EQ(vorn::WaitProcess(child, &status), 0);
    EXPECT_EQ(status, 0);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "out\nerr\nextra\n");
    std::filesystem::remove(path);
}

// In a child process: starts a child running command, lets signal send a stop signal (when
// given) and waits; exits 0 when the wait returned expected (and, for the child's end,
// its status 5), with the signal recorded exactly when it ended the wait.
[[noreturn]] void WaitThrough(const char* command, void (*signal)(), int expected)
{
    const char* const args[] = {"sh", "-c", command, nullptr};
    vorn::ChildProcess child;
    if (vorn::StartProcess("/bin/sh", args, nullptr, nullptr, &child) != 0) std::_Exit(2);
    std::thread([child] {
        std::this_thread::sleep_for(std::chrono::minutes(2)); // a watchdog: only a hang takes it
        vorn::KillProcess(child); // it holds the test's pipe open
        std::_Exit(9);
    }).detach();
    vorn::CatchStopSignals();
    if (signal) signal();
    int code = -1;
    const int rc = vorn::WaitProcessOrStopSignal(child, &code);
    vorn::KillProcess(child);
    const bool ok = rc == expected && (rc != 0 || code == 5) && (rc == 0) != vorn::StopSignalCaught();
    std::_Exit(ok ? 0 : 3);
}

// A wait for a child ends when the child ends, or when a stop signal comes, whenever it
// comes: before the wait, or during it (sent from another thread, to that thread or to
// the process, once the waiting thread sits in its poll). Each moment in a process of
// its own; the child it waits for would otherwise never end.
TEST(ChildProcesses, AWaitEndsWithTheChildOrAStopSignalWheneverItComes)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Moment {
        const char* name;
        const char* command; // the child's
        void (*signal)();    // sends the stop signal (null: none comes)
        int expected;        // what the wait returns
    };
    static const Moment kMoments[] = {
        {"none: the child ends", "exit 5", nullptr, 0},
        {"before the wait", "exec sleep 600", [] { std::raise(SIGTERM); }, EINTR},
        {"during the wait, to the sending thread", "exec sleep 600",
         [] {
             const int32_t waiter = vorn::test::CurrentThreadId();
             std::thread([waiter] {
                 while (!vorn::test::ThreadWaitsInPoll(waiter)) std::this_thread::yield();
                 std::raise(SIGINT);
             }).detach();
         },
         EINTR},
        {"during the wait, to the process", "exec sleep 600",
         [] {
             const int32_t waiter = vorn::test::CurrentThreadId();
             std::thread([waiter] {
                 while (!vorn::test::ThreadWaitsInPoll(waiter)) std::this_thread::yield();
                 kill(getpid(), SIGHUP);
             }).detach();
         },
         EINTR},
    };
    for (const Moment& m : kMoments) {
        static const Moment* s_moment = nullptr;
        s_moment = &m;
        EXPECT_EXIT(WaitThrough(s_moment->command, s_moment->signal, s_moment->expected), ::testing::ExitedWithCode(0), "")
            << "a stop signal " << m.name;
    }
}
