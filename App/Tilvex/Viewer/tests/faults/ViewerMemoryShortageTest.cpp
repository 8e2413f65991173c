// The viewer under memory that stays short, as a real limit makes it: each run is the
// program itself in a child process of its own (RunViewer on a store whose one tile
// cannot be loaded), under an X server of the test's own, with every allocation of
// every thread failing from the Nth on (the C library's too, where the harness can
// fail them) until the run has returned. The run opens the store, draws frames while
// tiles load and decode in the background, tells of the tile that cannot be loaded,
// and ends when that notice appears (the user closes the window); where memory ran
// short first, the user closes it once the viewer waits for input, unless the viewer
// ended by itself.
//
// Every run must end by itself (a watchdog fails a hang) with status 1, never abort or
// die of a signal in the program's own code; a run that ended by itself under the
// shortage says why; the store must carry the clean-shutdown mark and hold what it held
// before. Xlib giving its connection up for want of memory ends the run through the
// viewer's display-lost end (status 1, the store closed). The window, X and GL libraries
// (Xlib, xcb, Mesa, LLVM) do not survive a failed allocation: they dereference the null
// or assert. Such a crash is told apart by its site (CrashSite.h), counted and shown,
// and the store must still hold what it held. N goes over the allocations of a run
// without failure in strides, so that the test stays short.
#include "Tilvex/Viewer/tests/DamagedTileStore.h"
#include "Tilvex/Viewer/ViewerStartUp.h"
#include "vnLss/RootBlockLayout.h"
#include "vnPlatform/tests/CrashSite.h"
#include "vnPlatform/tests/ThreadProbe.h"
#include "vnUtils/tests/faults/AllocationFailure.h"
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

namespace vorn::test {
namespace {

constexpr const char* kRunFlag = "--viewer-run";
constexpr const char* kNotice = "Tiles that cannot be loaded are shown as missing : ";
// A run that has not ended this long after its start hung.
constexpr int kHangSeconds = 30;
// Runs over the allocations of a whole run: fewer under a sanitizer (which owns malloc:
// then only operator new and the framework heap fail), whose runs are slower.
int64_t RunsToMake() { return MallocInterposed() ? 28 : 6; }

// The child: one run of the viewer with memory short from the nth allocation on (0:
// counted only). Writes "status short counted quitPosted" to resultPath; returns 0 when
// it got that far. Standard error is the file the parent reads.
int RunViewerOnce(const char* store, int64_t n, const char* resultPath, const char* stderrPath)
{
    // A failed allocation that nothing catches belongs to the code that asked for it.
    ReportCrashSites({reinterpret_cast<const void*>(static_cast<void* (*)(size_t)>(&::operator new)),
                      reinterpret_cast<const void*>(static_cast<void* (*)(size_t)>(&::operator new[]))});
    EnablePlatformErrorBoxes(false); // the text still goes to standard error
    const xstring path(store);
    // The user (a thread of the test's own, never failed) reads standard error as it
    // grows and closes the window once the notice appears, or once the viewer waits for
    // input with memory short.
    const int32_t mainThread = CurrentThreadId();
    std::atomic<bool> quitPosted{false}, runOver{false};
    std::thread user([&] {
        NotCounted quiet;
        std::ifstream err(stderrPath, std::ios::binary);
        std::string seen;
        while (!runOver.load()) {
            char buf[4096];
            err.clear();
            err.read(buf, sizeof buf);
            seen.append(buf, size_t(err.gcount()));
            const bool close = seen.find(kNotice) != std::string::npos || (MemoryIsShort() && ThreadWaitsInPoll(mainThread));
            if (close && !quitPosted.exchange(true)) PostPlatformQuit();
            if (err.gcount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10)); // a user's pace
        }
    });
    ArmMemoryShortage(FaultScope::AllThreads, n);
    const int32_t status = RunViewer(path);
    const bool wasShort = MemoryIsShort();
    MemoryComesBack();
    const int64_t counted = DisarmAllocationFailure();
    runOver.store(true);
    user.join();
    std::FILE* out = std::fopen(resultPath, "w");
    if (!out) return 2;
    std::fprintf(out, "%d %d %lld %d\n", int(status), wasShort ? 1 : 0, static_cast<long long>(counted),
                 quitPosted.load() ? 1 : 0);
    std::fclose(out);
    return 0;
}

// What a store holds: the pyramid's height and each node's tile bytes, a node that
// cannot be loaded as such.
std::vector<std::string> ContentOf(const std::string& path)
{
    std::vector<std::string> content;
    StoreSession s(path, OM_OPEN_ALWAYS);
    Tilvex* t = s.Root();
    ModelTransaction txn;
    content.push_back("height " + std::to_string(t->GetHeight()));
    TilvexNode* root = t->GetRootNode();
    std::vector<TilvexNode*> nodes{root};
    for (int i = 0; i < 4 && root; ++i) {
        try {
            nodes.push_back(root->GetChild(i % 2, i / 2));
        } catch (...) {
            nodes.push_back(nullptr);
        }
    }
    for (TilvexNode* node : nodes) {
        if (!node) {
            content.push_back("cannot be loaded");
            continue;
        }
        const JpegImage& j = node->m_jpeg;
        content.push_back(j.IsValid() ? std::string(reinterpret_cast<const char*>(j.m_bytes.data()), j.m_bytes.size())
                                      : std::string("no tile"));
    }
    return content;
}

int CleanShutdownByte(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    f.seekg(kGracefulShutdownOffset);
    return f.get();
}

std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct RunOutcome {
    bool ran = false;       // the child got through and wrote its result
    std::string failure;    // why not, or what it said
    int32_t status = 0;
    bool wasShort = false;
    int64_t counted = 0;
    bool quitPosted = false;
    std::string stderrText;
};

// Runs the viewer once in a child, under the watchdog.
RunOutcome RunChild(const std::string& store, int64_t n, const std::filesystem::path& dir)
{
    RunOutcome o;
    const std::string result = (dir / "result.txt").string(), errors = (dir / "stderr.txt").string();
    std::filesystem::remove(result);
    const std::string nText = std::to_string(n);
    const char* args[] = {"ViewerMemoryShortageTest", kRunFlag, store.c_str(), nText.c_str(), result.c_str(),
                          errors.c_str(), nullptr};
    ChildProcess child;
    if (StartProcess(kSelfExecutable, args, nullptr, errors.c_str(), &child) != 0) {
        o.failure = "the child could not be started";
        return o;
    }
    std::mutex lock;
    std::condition_variable ended;
    bool done = false, hung = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> l(lock);
        if (!ended.wait_for(l, std::chrono::seconds(kHangSeconds), [&] { return done; })) {
            hung = true;
            // Where it waits, before it goes.
            AskWhereItHangs(child.m_pid);
            for (int i = 0; i < 1000 && ReadFile(errors).find("Hung in ") == std::string::npos; ++i)
                ended.wait_for(l, std::chrono::milliseconds(10));
            KillProcess(child);
        }
    });
    int code = 0;
    WaitProcess(child, &code);
    {
        std::lock_guard<std::mutex> l(lock);
        done = true;
    }
    ended.notify_all();
    watchdog.join();
    o.stderrText = ReadFile(errors);
    if (hung) {
        o.failure = "hung";
    } else if (code != 0) {
        o.failure = code < 0 ? "died of signal " + std::to_string(-code) : "ended with status " + std::to_string(code);
    } else if (std::FILE* f = std::fopen(result.c_str(), "r")) {
        int status = 0, wasShort = 0, quit = 0;
        long long counted = 0;
        o.ran = std::fscanf(f, "%d %d %lld %d", &status, &wasShort, &counted, &quit) == 4;
        std::fclose(f);
        o.status = status;
        o.wasShort = wasShort != 0;
        o.counted = counted;
        o.quitPosted = quit != 0;
        if (!o.ran) o.failure = "wrote no result";
    } else {
        o.failure = "wrote no result";
    }
    return o;
}

// The file named by a "Crashed in PATH" or "Hung in PATH" line of standard error, or "".
std::string CrashSite(const std::string& text)
{
    size_t at = text.find("Crashed in ");
    if (at == std::string::npos) at = text.find("Hung in ");
    if (at == std::string::npos) return std::string();
    const size_t from = text.find(" in ", at) + 4;
    return text.substr(from, text.find(" (signal", from) - from);
}

// Lines of standard error that say something other than the notice.
bool SaysWhy(const std::string& text)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && line.find(kNotice) == std::string::npos) return true;
    return false;
}

TEST(ViewerMemoryShortage, EveryRunEndsWithStatusOneItsStoreClosedAndUnchanged)
{
    PrivateXServer server;
    if (!server.Running()) GTEST_SKIP() << "the viewer runs only on a real X server (Xvfb)";
    const std::filesystem::path dir = FreshFolder();
    const std::string pristine = (dir / "pristine.tvx").string(), store = (dir / "run.tvx").string();
    BuildWithDamagedChild(pristine);
    ASSERT_FALSE(HasFailure());
    const std::vector<std::string> before = ContentOf(pristine);
    ASSERT_EQ(before.size(), 6u);

    std::filesystem::copy_file(pristine, store, std::filesystem::copy_options::overwrite_existing);
    const RunOutcome whole = RunChild(store, 0, dir);
    ASSERT_TRUE(whole.ran) << whole.failure << "\n" << whole.stderrText;
    ASSERT_EQ(whole.status, 1);
    ASSERT_NE(whole.stderrText.find(kNotice), std::string::npos) << whole.stderrText;
    ASSERT_GT(whole.counted, 0);
    const int64_t stride = std::max<int64_t>(1, whole.counted / RunsToMake());

    int32_t runs = 0, cut = 0, libraryCrashes = 0, lostDisplays = 0;
    std::map<std::string, int32_t> crashSites;
    for (int64_t n = 1; n <= whole.counted; n += stride) {
        std::filesystem::copy_file(pristine, store, std::filesystem::copy_options::overwrite_existing);
        const RunOutcome o = RunChild(store, n, dir);
        ++runs;
        const std::string at = "memory short from allocation " + std::to_string(n) + " of " + std::to_string(whole.counted);
        if (!o.ran && o.failure == "ended with status 1" && o.stderrText.find("The display was lost") != std::string::npos) {
            // Xlib gave its connection up for want of memory: the viewer closed its store
            // and ended there.
            ++lostDisplays;
            EXPECT_EQ(CleanShutdownByte(store), 1) << at << ": the store was not closed cleanly; standard error:\n"
                                                   << o.stderrText;
        } else if (!o.ran) {
            // A library that dereferences the null its allocator gave, or asserts on it,
            // ends the process, or waits for a thread of its own that did; the program's
            // own code must never be the one.
            const std::string site = CrashSite(o.stderrText);
            const bool ours = site.empty() || site.find("ViewerMemoryShortageTest") != std::string::npos ||
                              site == "an unknown place" ||
                              o.stderrText.find("Fatal glibc error") != std::string::npos;
            EXPECT_FALSE(ours) << at << ": the viewer " << o.failure << "; standard error:\n" << o.stderrText;
            if (!ours) {
                ++libraryCrashes;
                ++crashSites[std::filesystem::path(site).filename().string()];
            }
        } else {
            EXPECT_EQ(o.status, 1) << at << "\n" << o.stderrText;
            if (o.wasShort && !o.quitPosted) {
                ++cut;
                EXPECT_TRUE(SaysWhy(o.stderrText)) << at << ": the run ended by itself and said nothing";
            }
            EXPECT_EQ(CleanShutdownByte(store), 1) << at << ": the store was not closed cleanly; standard error:\n"
                                                   << o.stderrText;
        }
        // Whatever ended the run, nothing of the store is lost.
        EXPECT_EQ(ContentOf(store), before) << at << ": the store's content changed";
    }
    std::string sites;
    for (const auto& [name, count] : crashSites) sites += " " + name + " " + std::to_string(count);
    std::printf("viewer under memory shortage: %lld allocations in a whole run, %d runs (every %lld-th): %d ended "
                "by the failure, %d lost the display (Xlib gave up), %d ended in the crash of a library (%s)\n",
                static_cast<long long>(whole.counted), runs, static_cast<long long>(stride), cut, lostDisplays,
                libraryCrashes, sites.c_str());
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace vorn::test

int main(int argc, char** argv)
{
    if (argc == 6 && std::strcmp(argv[1], vorn::test::kRunFlag) == 0)
        return vorn::test::RunViewerOnce(argv[2], std::atoll(argv[3]), argv[4], argv[5]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
