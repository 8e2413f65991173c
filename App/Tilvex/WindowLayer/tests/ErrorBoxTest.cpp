// Error boxes: a box does not stop the program that shows it (its loop goes on), and no
// box outlives it, whether it is killed or asked to end while the box is up, at any
// moment of its end.
#include "WindowTestSupport.h"
#include "vnPlatform/tests/ThreadProbe.h"
#include <csignal>

namespace vorn {
namespace {

using test::PrivateXServer;

// In a child process (exit status 3 when it got through): shows a box and, once the box
// is on the screen, ends as end says. A box that waited for the user would keep the
// child from ever getting there: a watchdog then ends it with status 9.
void ShowABoxThen(void (*end)())
{
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::minutes(2));
        std::_Exit(9);
    }).detach();
    test::StartTestWindowSystem();
    EnablePlatformErrorBoxes(true);
    ShowPlatformErrorBox("A box that must not stop its program");
    // The loop goes on while the box is up: a wake-up arrives.
    WakePlatformEventLoop();
    PlatformEvent e;
    while (WaitPlatformEvent(&e, -1) && e.kind != PEV_WAKE) {
    }
    if (!test::WaitUntil([] { return test::CountErrorBoxes() == 1; })) std::_Exit(8);
    end();
    std::exit(3);
}

TEST(ErrorBoxes, ABoxLetsItsProgramGoOnAndEndsWithIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process for each box
    PrivateXServer server;
    if (!server.Running()) GTEST_SKIP() << "boxes are shown only on a real X server (Xvfb)";
    // Killed: nothing of the program runs any more, and its box goes all the same.
    EXPECT_EXIT(ShowABoxThen([] { std::raise(SIGKILL); }), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_TRUE(test::WaitUntil([] { return test::CountErrorBoxes() == 0; })) << "the killed program's box stayed";
    // A stop signal, whenever it comes, ends the wait for the boxes and takes them down
    // instead of waiting for the user to close them: one the loop took as a request to
    // end, one the loop never took (pending in the window library as it stops), one after
    // the stop, one while the wait is on (sent from another thread once the main thread
    // sits in the wait's poll).
    struct Moment {
        const char* name;
        void (*end)();
    };
    static const Moment kMoments[] = {
        {"taken by the loop",
         [] {
             std::raise(SIGTERM);
             PlatformEvent e;
             while (WaitPlatformEvent(&e, -1) && e.kind != PEV_QUIT) {
             }
             StopWindowSystem();
         }},
        {"before the stop, not taken by the loop",
         [] {
             std::raise(SIGINT);
             StopWindowSystem();
         }},
        {"after the stop",
         [] {
             StopWindowSystem();
             std::raise(SIGHUP);
         }},
        {"during the wait",
         [] {
             StopWindowSystem();
             const int32_t mainThread = test::CurrentThreadId();
             std::thread([mainThread] {
                 while (!test::ThreadWaitsInPoll(mainThread)) std::this_thread::yield();
                 std::raise(SIGTERM); // from this thread: the handler runs here, the wait must still end
             }).detach();
         }},
    };
    for (const Moment& m : kMoments) {
        static void (*s_end)() = nullptr;
        s_end = m.end;
        EXPECT_EXIT(ShowABoxThen([] {
                        s_end();
                        WaitPlatformErrorBoxes();
                        // The wait has ended and the boxes' processes are gone; the server
                        // takes their windows down as it sees their connections close.
                        if (!test::WaitUntil([] { return test::CountErrorBoxes() == 0; })) std::_Exit(7);
                    }),
                    ::testing::ExitedWithCode(3), "A box that must not stop its program")
            << "a stop signal " << m.name;
        EXPECT_TRUE(test::WaitUntil([] { return test::CountErrorBoxes() == 0; })) << "a stop signal " << m.name;
    }
    EXPECT_EQ(test::CountErrorBoxes(), 0);
}

} // namespace
} // namespace vorn
