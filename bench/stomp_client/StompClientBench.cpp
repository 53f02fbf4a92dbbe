// bench_stomp_client: end-to-end throughput of the STOMP client against a
// private RabbitMQ node, read against the raw-socket ceiling measured in the
// same run.
//
//   bench_stomp_client --port P [--count N] [--size B] [--repeats R]
//                      [--prefetch P] [--timeout S] [--ceiling PATH|none]
//
// Each repeat, for each receive mode (an ACK per message with
// client-individual, or auto):
//   1. send: one connection sends N text frames to a fresh queue; the last
//      one asks for a receipt, which the broker gives once it has taken every
//      frame before it (it confirms in order);
//   2. receive: a second connection subscribes with prefetch P and reads the
//      N frames back on its receive thread, timed from SUBSCRIBE to the Nth.
// The ceiling (bench_raw_ceiling, found beside this program's folder unless
// given) publishes and consumes the same way on its own fresh queue.
// Prints one JSON line: medians in messages/s, and the client's share of the
// ceiling. Connects to 127.0.0.1 only; every wait is bounded by --timeout.
// The passcode comes from OSTREL_DEFAULT_PASSWORD (default "lapis").
#include "bench/support/Ceiling.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <ostrel/core/Convert.h>
#include <ostrel/core/Guid.h>
#include <ostrel/stomp/KQStompClient.h>
#include <ostrel/transport/KQAdapterRegistry.h>
#include <ostrel/transport/KQCommAdapterIndy.h>

extern char** environ;

namespace {

using namespace ostrel;
using Clock = std::chrono::steady_clock;

struct TOptions {
    int Port = 0;
    long Count = 10000;
    long Size = 20;
    int Repeats = 3;
    int Prefetch = 100;
    int TimeoutSeconds = 120;
    std::string Ceiling;  // "" = next to this program, "none" = skip
};

[[noreturn]] void Usage(const std::string& why) {
    std::fprintf(stderr,
                 "bench_stomp_client: %s\n"
                 "usage: bench_stomp_client --port P [--count N] [--size B] [--repeats R] [--prefetch P]\n"
                 "       [--timeout SECONDS] [--ceiling PATH|none]\n",
                 why.c_str());
    std::exit(2);
}

long Number(const std::string& name, const char* text, long min, long max) {
    long value = 0;
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || ptr != end || value < min || value > max)
        Usage(name + " needs a whole number from " + std::to_string(min) + " to " + std::to_string(max));
    return value;
}

TOptions ParseOptions(int argc, char** argv) {
    TOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) Usage(a + " needs a value");
            return argv[++i];
        };
        if (a == "--port") o.Port = static_cast<int>(Number(a, value(), 1, 65535));
        else if (a == "--count") o.Count = Number(a, value(), 1, 10000000);
        else if (a == "--size") o.Size = Number(a, value(), 0, 16 << 20);
        else if (a == "--repeats") o.Repeats = static_cast<int>(Number(a, value(), 1, 100));
        else if (a == "--prefetch") o.Prefetch = static_cast<int>(Number(a, value(), 1, 65535));
        else if (a == "--timeout") o.TimeoutSeconds = static_cast<int>(Number(a, value(), 1, 86400));
        else if (a == "--ceiling") o.Ceiling = value();
        else Usage("unknown option '" + a + "'");
    }
    if (o.Port == 0) Usage("--port is required");
    return o;
}

std::string Passcode() {
    const char* env = std::getenv("OSTREL_DEFAULT_PASSWORD");
    return env != nullptr && *env != '\0' ? env : "lapis";
}

std::string FreshQueue(const std::string& prefix) {
    std::string name = "/queue/" + prefix + "-";
    for (char c : LowerCase(NewGuidText()))
        if (c != '{' && c != '}' && c != '-') name += c;
    return name;
}

std::string MakeBody(size_t size) {
    std::string body(size, 'x');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
    return body;
}

// The client under test: counts MESSAGE frames on the receive thread and,
// in client-individual mode, acknowledges each one there.
class TBenchClient final : public TKQStompClient {
public:
    TBenchClient(bool ackEach, size_t bodySize, long expected)
        : ackEach_(ackEach), bodySize_(bodySize), expected_(expected) {}
    ~TBenchClient() override { ReleaseCommAdapter(); }

    void HandleMessageFrame(const std::shared_ptr<IStompFrame>& frame) override {
        if (frame->GetBody().size() != bodySize_) badBodies_.fetch_add(1);
        if (ackEach_) Ack(frame->GetHeader("ack"), "0", "");
        if (received_.fetch_add(1) + 1 == expected_) {
            std::lock_guard lock(mutex_);
            done_ = true;
            doneCv_.notify_all();
        }
    }

    void UnsubscribeDurable(const std::string&, const std::string& subscriptionName) override {
        TKQStompFrame frame("UNSUBSCRIBE");
        frame.AddHeader("id", subscriptionName);
        frame.AddHeader("persistent", "true");
        frame.AddHeader("auto-delete", "false");
        SendFrameWithReceipt(frame);
    }

    bool WaitAll(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return doneCv_.wait_until(lock, deadline, [&] { return done_; });
    }
    long Received() const { return received_.load(); }
    long BadBodies() const { return badBodies_.load(); }

private:
    const bool ackEach_;
    const size_t bodySize_;
    const long expected_;
    std::atomic<long> received_{0};
    std::atomic<long> badBodies_{0};
    std::mutex mutex_;
    std::condition_variable doneCv_;
    bool done_ = false;
};

std::shared_ptr<TBenchClient> Connected(const TOptions& o, bool ackEach) {
    auto client = std::make_shared<TBenchClient>(ackEach, static_cast<size_t>(o.Size), o.Count);
    client->SetCommAdapter(CreateDefaultAdapter());
    client->SetLogin("guest");
    client->SetPasscode(Passcode());
    // The confirming receipt comes once the broker has taken every frame.
    const std::string url = "stomp://127.0.0.1:" + std::to_string(o.Port) +
                            "?send.receipt.timeout=" + std::to_string(o.TimeoutSeconds * 1000);
    client->SetURI(CreateURI(url, DefaultStompPort));
    client->Connect();
    return client;
}

// Sends N frames; returns messages/s.
double SendAll(const TOptions& o, const std::string& queue, Clock::time_point deadline) {
    auto client = Connected(o, false);
    const std::string body = MakeBody(static_cast<size_t>(o.Size));
    const TStompHeaderList headers = {{"content-type", "text/plain"}};
    const auto start = Clock::now();
    for (long i = 0; i < o.Count; ++i) {
        if ((i & 1023) == 0 && Clock::now() > deadline) throw std::runtime_error("time limit reached while sending");
        client->Send(queue, body, headers, false, i + 1 == o.Count, -1);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    client->Disconnect();
    return static_cast<double>(o.Count) / seconds;
}

// Reads N frames back on the receive thread; returns messages/s.
double ReceiveAll(const TOptions& o, const std::string& queue, bool ackEach, Clock::time_point deadline) {
    auto client = Connected(o, ackEach);
    IStompCommAdapter& adapter = *client->GetCommAdapter();
    adapter.SetDispatchOnReceiveThread(true);
    const auto start = Clock::now();
    adapter.StartReceiveThread();
    client->Subscribe(queue + "?prefetch-count=" + std::to_string(o.Prefetch), ackEach ? 2 : 0, "0", "", false);
    if (!client->WaitAll(deadline))
        throw std::runtime_error("time limit reached after " + std::to_string(client->Received()) + " messages");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (client->BadBodies() != 0) throw std::runtime_error("messages with a wrong body size arrived");
    client->Disconnect();
    return static_cast<double>(o.Count) / seconds;
}

// Runs the ceiling program without a shell and returns its msgs_per_s.
double RunCeiling(const TOptions& o, const std::string& path, const std::string& job, const std::string& queue) {
    return ostrel::bench::RunCeilingProgram({path, job, "--port", std::to_string(o.Port), "--destination", queue,
                                             "--count", std::to_string(o.Count), "--size", std::to_string(o.Size),
                                             "--prefetch", std::to_string(o.Prefetch), "--timeout",
                                             std::to_string(o.TimeoutSeconds)});
}

using ostrel::bench::DefaultCeilingPath;
using ostrel::bench::Median;
}  // namespace

int main(int argc, char** argv) {
    const TOptions o = ParseOptions(argc, argv);
    try {
        EnsureCommAdapterIndyRegistered();
        const auto deadline = Clock::now() + std::chrono::seconds(o.TimeoutSeconds);
        std::string ceiling = o.Ceiling.empty() ? DefaultCeilingPath() : o.Ceiling;
        if (ceiling == "none") ceiling.clear();
        if (!ceiling.empty() && ::access(ceiling.c_str(), X_OK) != 0)
            throw std::runtime_error("no ceiling program at " + ceiling + " (--ceiling none to skip it)");

        std::vector<double> sendRates, ackRates, autoRates, ceilingPublish, ceilingConsume;
        for (int r = 0; r < o.Repeats; ++r) {
            for (const bool ackEach : {true, false}) {
                const std::string queue = FreshQueue("bench-client");
                sendRates.push_back(SendAll(o, queue, deadline));
                (ackEach ? ackRates : autoRates).push_back(ReceiveAll(o, queue, ackEach, deadline));
            }
            if (!ceiling.empty()) {
                const std::string queue = FreshQueue("bench-ceiling");
                ceilingPublish.push_back(RunCeiling(o, ceiling, "publish", queue));
                ceilingConsume.push_back(RunCeiling(o, ceiling, "consume", queue));
            }
        }
        const double send = Median(sendRates), ack = Median(ackRates), autoAck = Median(autoRates);
        std::printf("{\"client\": \"ostrel\", \"n\": %ld, \"size\": %ld, \"prefetch\": %d, \"repeats\": %d, "
                    "\"send_msgs_per_s\": %.1f, \"receive_ack_each_msgs_per_s\": %.1f, "
                    "\"receive_auto_ack_msgs_per_s\": %.1f",
                    o.Count, o.Size, o.Prefetch, o.Repeats, send, ack, autoAck);
        if (!ceiling.empty()) {
            const double publish = Median(ceilingPublish), consume = Median(ceilingConsume);
            std::printf(", \"ceiling_publish_msgs_per_s\": %.1f, \"ceiling_consume_msgs_per_s\": %.1f, "
                        "\"send_share\": %.3f, \"receive_ack_each_share\": %.3f",
                        publish, consume, send / publish, ack / consume);
        }
        std::printf("}\n");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_stomp_client: %s\n", e.what());
        return 1;
    }
}
