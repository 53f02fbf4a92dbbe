// The benchmark programs' shared command line, result line, ceiling runner
// and helpers: what bench/compare.py and the READMEs rely on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/Broker.h"
#include "bench/support/Ceiling.h"
#include "bench/support/CommandLine.h"
#include "bench/support/Options.h"
#include "bench/support/Results.h"
#include "bench/support/Timing.h"
#include "tests/support/ErrorText.h"
#include "tests/support/ScopedEnv.h"

namespace ostrel::bench {
namespace {

struct TParsed : TClientOptions {
    bool ContentLength = true;
};

// Parses args (after the program's name) as the raw ceiling declares them.
TParsed Parse(std::vector<std::string> args) {
    TParsed p;
    TCommandLine line("prog", "prog publish|consume --port P ...");
    DeclareClientOptions(line, p, 1000);
    line.Flag("--no-content-length", p.ContentLength, false);
    args.insert(args.begin(), "prog");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    line.Parse(static_cast<int>(argv.size()), argv.data());
    return p;
}

TEST(BenchCommandLineTest, ReadsOptionsAndTheJobAnywhere) {
    const TParsed p = Parse({"--port", "61613", "--stream", "--count", "5", "consume", "--size", "1000", "--host",
                             "::1", "--no-content-length", "--destination", "/queue/q"});
    EXPECT_EQ("consume", p.Job);
    EXPECT_EQ(61613, p.Port);
    EXPECT_EQ(5, p.Count);
    EXPECT_EQ(1000, p.Size);
    EXPECT_EQ("::1", p.Host);
    EXPECT_EQ("/queue/q", p.Destination);
    EXPECT_TRUE(p.Stream);
    EXPECT_FALSE(p.ContentLength);
    // Defaults stay.
    EXPECT_EQ("guest", p.Login);
    EXPECT_EQ(100, p.Prefetch);
    EXPECT_EQ(120, p.TimeoutSeconds);
    EXPECT_FALSE(p.Persistent);
    EXPECT_FALSE(p.Receipts);
}

TEST(BenchCommandLineTest, RefusesMistakesWithTheUsageAndExitCode2) {
    const struct {
        std::vector<std::string> args;
        std::string why;
    } cases[] = {
        {{"publish", "--port", "0"}, "--port needs a whole number from 1 to 65535"},
        {{"publish", "--port", "12x"}, "--port needs a whole number from 1 to 65535"},
        {{"publish", "--port", ""}, "--port needs a whole number from 1 to 65535"},
        {{"publish", "--port", "1", "--count", "1", "--size", "1001"}, "--size needs a whole number from 0 to 1000"},
        {{"publish", "--port", "1", "--size", "1"}, "--count is required"},
        {{"publish", "--port"}, "--port needs a value"},
        {{"publish", "--port", "1", "--frob"}, "unknown option '--frob'"},
        {{"--port", "1"}, "no job given"},
        {{"publish", "consume", "--port", "1"}, "more than one job given"},
        {{"publish", "--count", "5", "--size", "1"}, "--port is required"},
    };
    for (const auto& c : cases)
        EXPECT_EXIT(Parse(c.args), ::testing::ExitedWithCode(2), "prog: " + c.why + "\nusage: prog publish.consume")
            << c.why;
}

TEST(BenchCommandLineTest, RepeatedRunOptions) {
    std::vector<std::string> args = {"bench_x", "--port", "61653", "--repeats", "5", "--ceiling", "none"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    const TRepeatedRunOptions o = ParseRepeatedRunOptions("bench_x", static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(61653, o.Port);
    EXPECT_EQ(5, o.Repeats);
    EXPECT_EQ(10000, o.Count);
    EXPECT_EQ("none", o.Ceiling);
}

TEST(BenchCommandLineTest, AFailedRunIsReportedWithExitCode1) {
    EXPECT_EQ(0, RunReportingFailure("prog", [] {}));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(1, RunReportingFailure("prog publish", [] { throw std::runtime_error("time limit reached"); }));
    EXPECT_EQ("prog publish: time limit reached\n", ::testing::internal::GetCapturedStderr());
}

TEST(BenchResultLineTest, FieldsInOrderAsTheDriverReadsThem) {
    TJsonLine line;
    line.Text("client", "raw")
        .Text("job", "say \"hi\"\\\n")
        .Int("n", 10000)
        .Bool("persistent", false)
        .Bool("receipts", true)
        .Fixed("seconds", 0.6981234567, 6)
        .Fixed("msgs_per_s", 14326.46, 1)
        .Ints("rss_kib", {4468, 4472})
        .Ints("none", {});
    EXPECT_EQ(R"({"client": "raw", "job": "say \"hi\"\\\u000a", "n": 10000, "persistent": false, "receipts": true, )"
              R"("seconds": 0.698123, "msgs_per_s": 14326.5, "rss_kib": [4468,4472], "none": []})",
              line.Line());
    EXPECT_EQ("{}", TJsonLine().Line());
}

TEST(BenchNodeHelpersTest, URLsNamesBodiesAndPassword) {
    EXPECT_EQ("stomp://127.0.0.1:61613", StompURL("127.0.0.1", 61613));
    EXPECT_EQ("stomp://[::1]:61613?send.receipt.timeout=120000", StompURL("::1", 61613, 120000));

    std::set<std::string> names;
    for (int i = 0; i < 100; ++i) {
        const std::string name = FreshQueue("bench-x");
        ASSERT_EQ(std::string("/queue/bench-x-").size() + 32, name.size()) << name;
        EXPECT_EQ(0u, name.rfind("/queue/bench-x-", 0)) << name;
        EXPECT_EQ(std::string::npos, name.find_first_not_of("0123456789abcdef", 15)) << name;
        names.insert(name);
    }
    EXPECT_EQ(100u, names.size());

    EXPECT_EQ("", MakeBody(0));
    EXPECT_EQ("abcdefghijklmnopqrstuvwxyzab", MakeBody(28));

    {
        testing::TScopedEnv env("OSTREL_DEFAULT_PASSWORD", "s3cret");
        EXPECT_EQ("s3cret", Passcode());
    }
    testing::TScopedEnv unset("OSTREL_DEFAULT_PASSWORD", nullptr);
    EXPECT_EQ("lapis", Passcode());
}

TEST(BenchNodeHelpersTest, OnlyLoopbackHostsPass) {
    EXPECT_TRUE(IsLoopbackHost("127.0.0.1"));
    EXPECT_TRUE(IsLoopbackHost("127.1.2.3"));
    EXPECT_TRUE(IsLoopbackHost("::1"));
    EXPECT_FALSE(IsLoopbackHost("10.0.0.1"));
    EXPECT_FALSE(IsLoopbackHost("::ffff:10.0.0.1"));
    EXPECT_FALSE(IsLoopbackHost("2001:db8::1"));
}

TEST(BenchTimingTest, MedianOfRepeats) {
    EXPECT_EQ(0, Median({}));
    EXPECT_EQ(3, Median({5, 1, 3}));
    EXPECT_EQ(2.5, Median({4, 1, 3, 2}));
}

TEST(BenchTimingTest, JobTimeCountsTheCpuOfEveryThread) {
    const TJobTimer timer;
    // Work on another thread, as a receive thread does while the measuring one waits.
    std::thread worker([] {
        const double until = ProcessCpuSeconds() + 0.05;
        while (ProcessCpuSeconds() < until) {
        }
    });
    worker.join();
    const TJobTime time = timer.Stop();
    EXPECT_GE(time.CpuSeconds, 0.05);
    EXPECT_GE(time.Seconds, 0.0);
}

TEST(BenchTimingTest, LatencyPercentilesAreNearestRanks) {
    TLatencies none(0);
    EXPECT_EQ(0, none.Percentile(0.5));
    EXPECT_EQ(0, none.Mean());

    // 1..1000 µs, added out of order.
    TLatencies latencies(1000);
    for (int i = 1000; i >= 1; --i) latencies.Add(std::chrono::microseconds(i));
    EXPECT_EQ(1000u, latencies.Count());
    EXPECT_DOUBLE_EQ(500, latencies.Percentile(0.5));
    EXPECT_DOUBLE_EQ(990, latencies.Percentile(0.99));
    EXPECT_DOUBLE_EQ(999, latencies.Percentile(0.999));
    EXPECT_DOUBLE_EQ(1000, latencies.Percentile(1.0));
    EXPECT_DOUBLE_EQ(1, latencies.Percentile(0));
    EXPECT_DOUBLE_EQ(500.5, latencies.Mean());
    // Samples added after a percentile still count, in their place.
    latencies.Add(std::chrono::nanoseconds(500));
    latencies.Add(std::chrono::microseconds(5000));
    EXPECT_DOUBLE_EQ(0.5, latencies.Percentile(0));
    EXPECT_DOUBLE_EQ(5000, latencies.Percentile(1.0));
}

TEST(BenchTimingTest, ArrivalsWakeTheWaiterAtTheLastOne) {
    TArrivals arrivals(3);
    EXPECT_FALSE(arrivals.Wait(Clock::now() + std::chrono::milliseconds(10)));
    std::thread receiver([&] {
        for (int i = 0; i < 3; ++i) arrivals.Arrive();
    });
    EXPECT_TRUE(arrivals.Wait(Clock::now() + std::chrono::seconds(60)));
    receiver.join();
    EXPECT_EQ(3, arrivals.Count());
    EXPECT_TRUE(arrivals.Finished());
    EXPECT_LE(arrivals.Done(), Clock::now());
    EXPECT_LE(arrivals.DoneCpu(), ProcessCpuSeconds());
    EXPECT_GT(arrivals.DoneCpu(), 0.0);

    TArrivals failing(3);
    failing.Arrive();
    failing.Fail("message of 3 bytes, expected 20");
    EXPECT_EQ("message of 3 bytes, expected 20",
              testing::ErrorText<std::runtime_error>([&] { failing.Wait(Clock::now() + std::chrono::seconds(60)); }));
}

// A stand-in ceiling: a script that prints what the real one prints, or fails.
class BenchCeilingTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("bench-support-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Script(const std::string& name, const std::string& body) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }

    std::filesystem::path dir_;
};

TEST_F(BenchCeilingTest, ReturnsTheFieldOfItsJsonLineAndPassesTheJob) {
    const std::string args = (dir_ / "args").string();
    TCeilingRun run{Script("ceiling", "echo \"$@\" > " + args +
                                          "\necho '{\"client\": \"raw\", \"seconds\": 0.250000, "
                                          "\"msgs_per_s\": 4000.0}'"),
                    61613,
                    1000,
                    20,
                    100,
                    60};
    EXPECT_EQ(4000.0, RunCeiling(run, "publish", "/queue/q"));
    EXPECT_EQ(0.25, RunCeiling(run, "consume", "/queue/q", "seconds"));
    std::string passed;
    std::getline(std::ifstream(args), passed);
    EXPECT_EQ("consume --port 61613 --destination /queue/q --count 1000 --size 20 --prefetch 100 --timeout 60", passed);
}

TEST_F(BenchCeilingTest, AFailureOrAMissingFigureRaises) {
    TCeilingRun run{Script("failing", "echo '{\"msgs_per_s\": 1.0}'\nexit 1"), 61613, 10, 20, 100, 60};
    EXPECT_EQ("the ceiling's publish failed",
              testing::ErrorText<std::runtime_error>([&] { RunCeiling(run, "publish", "/queue/q"); }));
    run.Path = Script("silent", "echo '{\"client\": \"raw\"}'");
    EXPECT_EQ("the ceiling printed no msgs_per_s: {\"client\": \"raw\"}\n",
              testing::ErrorText<std::runtime_error>([&] { RunCeiling(run, "publish", "/queue/q"); }));
}

TEST_F(BenchCeilingTest, FindsTheProgramOrSaysWhereItIsMissing) {
    EXPECT_EQ("", FindCeiling("none"));
    const std::string path = Script("ceiling", "true");
    EXPECT_EQ(path, FindCeiling(path));
    const std::string missing = (dir_ / "missing").string();
    EXPECT_EQ("no ceiling program at " + missing + " (--ceiling none to skip it)",
              testing::ErrorText<std::runtime_error>([&] { FindCeiling(missing); }));
}

}  // namespace
}  // namespace ostrel::bench
