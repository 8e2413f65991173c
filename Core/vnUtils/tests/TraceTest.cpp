/*
 * Checks the trace log from outside: what reaches the sink's pending text or a log file, the time
 * and indentation prefixes on its lines, the cut and the exception texts of FixedTraceStream, the
 * pending limit, reopening and closing, and assertion reports. The Trace fixture gives each test a
 * closed, empty sink with no time and indentation 0, so most checks read GetPendingText. Death
 * tests run assertion failures in a child that must end by SIGTRAP with the report on its standard
 * error. One test has threads trace while the sink is reopened under them.
 */
#include "vnUtils/Trace.h"
#include "vnUtils/NoThrow.h"
#include "vnUtils/Exceptions.h"
#include <gtest/gtest.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace vorn;
namespace fs = std::filesystem;

namespace {

// Built from data and size, so every byte of the xstring is kept.
std::string Str(const xstring& s) { return std::string(s.data(), size_t(s.size())); }

std::string ReadFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A fresh directory under the system's temporary directory, removed at the end.
struct TempDir {
    fs::path path;
    TempDir()
    {
        std::random_device rd;
        // Retries with another random name until create_directory makes a new directory; it
        // returns false when the name already exists.
        for (;;) {
            path = fs::temp_directory_path() / ("vorn-trace-" + std::to_string(rd()));
            if (fs::create_directory(path)) break;
        }
    }
    ~TempDir()
    {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing.
        fs::remove_all(path, ec);
    }
};

// Every test starts and ends with an unopened, empty sink, no time and no indentation.
class Trace : public ::testing::Test {
protected:
    void SetUp() override
    {
        CloseLogSink();
        TraceShowTime = false;
        SetTraceIndent(0);
    }
    void TearDown() override
    {
        CloseLogSink();
        TraceShowTime = true;
        SetTraceIndent(0);
    }
};

int CountOpenDescriptors()
{
    int n = 0;
    // Counts this process's open descriptors under Linux; the iterator's own descriptor is in
    // every count, so differences between counts stay exact.
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

} // namespace

TEST_F(Trace, PlainStatementReachesSinkUnchanged)
{
    {
        TraceStream t;
        t << "value " << 42 << "\n";
    }
    { TraceStream empty; }
    EXPECT_EQ(Str(GetLogSink()->GetPendingText()), "value 42\n");
}

TEST_F(Trace, IndentationPrefixesEveryNonEmptyLine)
{
    {
        TraceIndenter indent(2);
        EXPECT_EQ(GetTraceIndent(), 2);
        TraceStream t;
        t << "a\n\nb";
    }
    EXPECT_EQ(GetTraceIndent(), 0);
    // Indent 2 goes before each non-empty line; the empty line stays empty.
    EXPECT_EQ(Str(GetLogSink()->GetPendingText()), "  a\n\n  b");

    CloseLogSink();
    {
        TraceIndenter outer(1);
        TraceIndenter inner(2);
        { TraceStream t; t << "x"; }
        { TraceStream t; t << "y\n"; } // every statement starts at a line start
    }
    { TraceStream t; t << "z\n"; }
    // The nested indenters add up to 3; "x" ends its statement without a newline, and "y" still
    // gets its own prefix on the same line.
    EXPECT_EQ(Str(GetLogSink()->GetPendingText()), "   x   y\nz\n");
}

TEST_F(Trace, TimePrefixOnEveryLine)
{
    TraceShowTime = true;
    SetTraceIndent(1);
    { TraceStream t; t << "a\n\nb\n"; }
    const std::string text = Str(GetLogSink()->GetPendingText());
    // Time, its trailing space, then the one space of indentation; the empty line gets no prefix.
    const std::regex form(R"(\d\d:\d\d:\d\d\.\d\d\d  a\n\n\d\d:\d\d:\d\d\.\d\d\d  b\n)");
    EXPECT_TRUE(std::regex_match(text, form)) << text;
}

// A failure path's statement reads as an ordinary one (prefixes, indentation, time), is
// cut at its fixed storage and describes the exception it is given.
TEST_F(Trace, FixedStatementsReadAsOrdinaryOnes)
{
    for (const bool showTime : {false, true}) {
        CloseLogSink();
        TraceShowTime = showTime;
        TraceIndenter indent(2);
        { TraceStream t; t << "a " << int64_t(-42) << "\n\nb\n"; }
        const std::string ordinary = Str(GetLogSink()->GetPendingText());
        CloseLogSink();
        { FixedTraceStream t; t << "a " << int64_t(-42) << "\n\nb" << '\n'; }
        const std::string fixed = Str(GetLogSink()->GetPendingText());
        // An exact match is possible only without time, since the clock moves between the two
        // statements.
        if (!showTime) EXPECT_EQ(fixed, ordinary);
        // Time and its space, then indentation 2: three spaces before each line's text.
        const std::regex form(R"(\d\d:\d\d:\d\d\.\d\d\d   a -42\n\n\d\d:\d\d:\d\d\.\d\d\d   b\n)");
        if (showTime) EXPECT_TRUE(std::regex_match(fixed, form)) << fixed;
    }
    TraceShowTime = false;
    CloseLogSink();
    { FixedTraceStream t; t << std::string(2000, 'x').c_str(); }
    // The 2000 bytes are cut to kCapacity.
    EXPECT_EQ(Str(GetLogSink()->GetPendingText()), std::string(FixedTraceStream::kCapacity, 'x'));
    CloseLogSink();
    const auto describe = [](auto thrown) {
        CloseLogSink();
        try {
            thrown();
        } catch (...) {
            FixedTraceStream t;
            t << std::current_exception();
        }
        return Str(GetLogSink()->GetPendingText());
    };
    EXPECT_EQ(describe([] { throw std::bad_alloc(); }), "out of memory");
    EXPECT_EQ(describe([] { throw ProgrammingErrorException(xstring("misused")); }), "misused");
    EXPECT_EQ(describe([] { throw SystemException(2); }), "Operating system error : No such file or directory");
    EXPECT_EQ(describe([] { throw std::runtime_error("plain"); }), "plain");
    EXPECT_EQ(describe([] { throw 7; }), "unknown exception");
}

TEST_F(Trace, PendingTextLimitAndOpenWritesItFirst)
{
    const std::string block(999, 'p');
    for (int i = 0; i < 20; ++i) {
        TraceStream t;
        // Each statement is 999 + 1 = 1000 bytes.
        t << block.c_str() << "\n";
    }
    const std::string pending = Str(GetLogSink()->GetPendingText());
    // After 16 statements the pending size, 16000, is still below 16384, so the 17th is taken and
    // the last three are dropped.
    EXPECT_EQ(pending.size(), 17000u);

    TempDir dir;
    const fs::path file = dir.path / "trace.log";
    { std::ofstream(file) << "old contents that must go\n"; }
    // Opening truncates the old contents and writes the pending text first.
    ASSERT_TRUE(GetLogSink()->Open(xstring(file.c_str())));
    EXPECT_TRUE(GetLogSink()->IsOpen());
    // The pending text is released once written.
    EXPECT_EQ(Str(GetLogSink()->GetPendingText()), "");
    { TraceStream t; t << "after\n"; }
    EXPECT_EQ(ReadFile(file), pending + "after\n"); // files are flushed per statement
}

TEST_F(Trace, FailedOpenKeepsPendingText)
{
    { TraceStream t; t << "kept\n"; }
    // A failed open leaves the sink unopened and the held text in place.
    EXPECT_FALSE(GetLogSink()->Open(xstring("/nonexistent-dir-of-tilvex/trace.log")));
    EXPECT_FALSE(GetLogSink()->IsOpen());
    EXPECT_EQ(Str(GetLogSink()->GetPendingText()), "kept\n");
}

TEST_F(Trace, ReopeningClosesThePreviousFile)
{
    TempDir dir;
    const int before = CountOpenDescriptors();
    ASSERT_TRUE(GetLogSink()->Open(xstring((dir.path / "one.log").c_str())));
    EXPECT_EQ(CountOpenDescriptors(), before + 1);
    { TraceStream t; t << "first\n"; }
    ASSERT_TRUE(GetLogSink()->Open(xstring((dir.path / "two.log").c_str())));
    // Still one more than before: the second Open closed the first file.
    EXPECT_EQ(CountOpenDescriptors(), before + 1);
    { TraceStream t; t << "second\n"; }
    CloseLogSink();
    // CloseLogSink closes the file too.
    EXPECT_EQ(CountOpenDescriptors(), before);
    EXPECT_EQ(ReadFile(dir.path / "one.log"), "first\n");
    EXPECT_EQ(ReadFile(dir.path / "two.log"), "second\n");
}

TEST_F(Trace, CloseLeavesAFreshUnopenedSink)
{
    TempDir dir;
    ASSERT_TRUE(GetLogSink()->Open(xstring((dir.path / "t.log").c_str())));
    CloseLogSink();
    EXPECT_FALSE(GetLogSink()->IsOpen());
    { TraceStream t; t << "later\n"; }
    EXPECT_EQ(Str(GetLogSink()->GetPendingText()), "later\n");
    // Nothing was traced while the file was open; later text stays pending.
    EXPECT_EQ(ReadFile(dir.path / "t.log"), "");
}

TEST_F(Trace, AssertionReportText)
{
    // True, since assertions are fatal unless SetAssertionsNonFatal(true) was called.
    EXPECT_TRUE(ReportAssertionFailure("main", "x > 0", 12));
    EXPECT_EQ(Str(GetLogSink()->GetPendingText()), "\nmain(12):   ****  Assertion failure : vnAssert(x > 0)\n");
}

TEST_F(Trace, AssertionThatHoldsDoesNothing)
{
    int x = 1;
    // A true expression reports nothing.
    vnAssert(x > 0);
    EXPECT_EQ(Str(GetLogSink()->GetPendingText()), "");
}

// The sink on a buffered pipe: the report must be out before the trap ends the process.
TEST(TraceDeathTest, AssertionReportReachesAPipeBeforeTheTrap)
{
    // The child is run by re-executing the test binary rather than by a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the child, standard output is reopened on the pipe, the sink is opened on it and the
    // assertion traps; the expected text shows the earlier statement and the report were out
    // before the signal.
    EXPECT_EXIT(
        {
            // stdout becomes the death test's stderr pipe, fully buffered.
            if (!std::freopen("/dev/stderr", "w", stdout)) std::abort();
            TraceShowTime = false;
            GetLogSink()->Open(xstring("stdout"));
            { TraceStream t; t << "before the failure\n"; }
            vnAssert(1 == 2);
        },
        ::testing::KilledBySignal(SIGTRAP), "before the failure\n\n.*TraceTest.cpp\\([0-9]+\\):   \\*\\*\\*\\*  Assertion failure : vnAssert\\(1 == 2\\)");
}

// With no sink open the report would stay pending and die with the process.
TEST(TraceDeathTest, AssertionReportWithoutASinkGoesToStandardError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With no sink open the report also goes to standard error, which the matcher reads.
    EXPECT_EXIT(
        {
            CloseLogSink();
            vnAssert(2 < 1);
        },
        ::testing::KilledBySignal(SIGTRAP), "Assertion failure : vnAssert\\(2 < 1\\)");
}

TEST(TraceDeathTest, NoThrowCheckFailsWhileAnExceptionPasses)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Guard {
        NoThrowCheck check;
        // Check runs here while the exception thrown below unwinds the guard, so it must fail as
        // an assertion.
        ~Guard() { check.Check(); }
    };
    EXPECT_DEATH(
        {
            try {
                Guard g;
                throw std::runtime_error("passing");
            } catch (...) {
            }
        },
        "Core/vnUtils/NoThrow\\(36\\):   \\*\\*\\*\\*  Assertion failure : vnAssert\\(false\\)");
}

TEST(NoThrowCheck, JudgesOnlyExceptionsNewToTheGuard)
{
    NoThrowCheck outside;
    EXPECT_FALSE(outside.ExceptionPassing());
    bool passingAtInnerGuard = true;
    bool passingForOuter = false;
    struct Unwinder {
        bool& inner;
        bool& outer;
        NoThrowCheck made;
        ~Unwinder()
        {
            // A guard made during unwinding, by an exception older than itself.
            NoThrowCheck during;
            // The exception was already in flight when this guard was made, so for it none is
            // passing.
            inner = during.ExceptionPassing();
            during.Check();
            // made existed before the throw, so for it the exception is passing.
            outer = made.ExceptionPassing();
        }
    };
    try {
        Unwinder u{passingAtInnerGuard, passingForOuter, {}};
        throw std::runtime_error("x");
    } catch (...) {
        NoThrowCheck inHandler;
        // Inside the handler the exception is caught, no longer passing.
        EXPECT_FALSE(inHandler.ExceptionPassing());
    }
    EXPECT_FALSE(passingAtInnerGuard);
    EXPECT_TRUE(passingForOuter);
}

// Threads trace whole statements with their own indentation while the sink is closed
// and reopened under them.
TEST_F(Trace, ThreadedStatementsStayWholeAcrossReopen)
{
    TempDir dir;
    const xstring file((dir.path / "threads.log").c_str());
    ASSERT_TRUE(GetLogSink()->Open(file));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int k = 1; k <= 4; ++k) {
        threads.emplace_back([k, &stop] {
            TraceIndenter indent(k);
            // Each thread writes at least 400 statements and goes on until stop, stopping at i =
            // 100001 at the latest.
            for (int i = 0; i < 400 || !stop.load(); ++i) {
                TraceStream t;
                t << "thread " << k << " line " << i << " " << "0123456789abcdef0123456789abcdef\n";
                if (i > 100000) break;
            }
        });
    }
    // Twenty rounds of close, trace while unopened, and reopen; the threads' statements land in
    // the pending text or the file. Each Open truncates the file, so it keeps only text written
    // since the last one.
    for (int round = 0; round < 20; ++round) {
        CloseLogSink();
        { TraceStream t; t << "main " << round << "\n"; }
        GetLogSink()->Open(file);
    }
    stop = true;
    for (auto& t : threads) t.join();
    CloseLogSink();

    std::istringstream in(ReadFile(dir.path / "threads.log"));
    const std::regex lineForm(R"(( *)thread ([1-4]) line \d+ 0123456789abcdef0123456789abcdef|main \d+)");
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        // Every line must be one whole statement; a split or interleaved one fails the pattern.
        ASSERT_TRUE(std::regex_match(line, m, lineForm)) << line;
        if (m[2].matched) {
            // The leading spaces must equal the thread's number, which is its own indentation.
            EXPECT_EQ(m[1].length(), std::stoi(m[2].str()));
        }
        ++lines;
    }
    EXPECT_GT(lines, 0);
}
