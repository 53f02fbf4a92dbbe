// bench_api: the messaging API end to end against a RabbitMQ node, read
// against the raw-socket ceiling in the same run.
//
//   bench_api --port P [--count N] [--size B] [--prefetch P] [--ceiling PATH] [--timeout S]
//
// 1. A context producer sends N text messages of B octets to a fresh classic
//    queue; the last one is persistent, so the time includes the broker's
//    receipt for everything before it.
// 2. A context consumer in client-individual mode reads them with a message
//    listener that acknowledges each one, timed from subscribing to the Nth.
// 3. With --ceiling, bench_raw_ceiling runs the same two jobs on a queue of its
//    own, and the ratios are printed.
//
// Resident size is sampled every tenth of each job, so growth over a long run
// (say 1,000,000 messages) shows. Logs in as guest with the default password
// setting (OSTREL_DEFAULT_PASSWORD); nothing connects anywhere but 127.0.0.1.
// Prints one JSON line; exits 1 with a message on stderr when a run fails.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/printf.h>

#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/core/Convert.h>
#include <ostrel/core/Guid.h>

using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

struct TOptions {
    int32_t Port = 0;
    int64_t Count = 100000;
    int64_t Size = 20;
    int32_t Prefetch = 100;
    int64_t TimeoutSeconds = 600;
    std::string Ceiling;
};

[[noreturn]] void Usage(const std::string& why) {
    std::fprintf(stderr,
                 "bench_api: %s\n"
                 "usage: bench_api --port P [--count N] [--size B] [--prefetch P] [--ceiling PATH] [--timeout S]\n",
                 why.c_str());
    std::exit(2);
}

TOptions ParseOptions(int argc, char* argv[]) {
    TOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) Usage(name + " needs a value");
        const std::string value = argv[++i];
        const auto number = [&](int64_t min, int64_t max) {
            const auto parsed = TryStrToInt64(value);
            if (!parsed || *parsed < min || *parsed > max) Usage(name + " is out of range");
            return *parsed;
        };
        if (name == "--port") options.Port = static_cast<int32_t>(number(1, 65535));
        else if (name == "--count") options.Count = number(1, 100000000);
        else if (name == "--size") options.Size = number(0, 16 << 20);
        else if (name == "--prefetch") options.Prefetch = static_cast<int32_t>(number(1, 65535));
        else if (name == "--timeout") options.TimeoutSeconds = number(1, 86400);
        else if (name == "--ceiling") options.Ceiling = value;
        else Usage("unknown option " + name);
    }
    if (options.Port == 0) Usage("--port is required");
    return options;
}

// Resident set size now, in KiB, from /proc/self/status.
int64_t ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return StrToInt64Def(Trim(line.substr(6, line.size() - 9)), -1);
    return -1;
}

int64_t PeakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Json(const std::vector<int64_t>& values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + std::to_string(values[i]);
    return text + "]";
}

// Acknowledges every message and counts them; runs on the receive thread.
class TAckingCounter : public IMessageListener {
public:
    TAckingCounter(int64_t expected, int64_t size) : expected_(expected), size_(size) {}

    void OnMessage(const IMessagePtr& message) override {
        const auto text = std::dynamic_pointer_cast<ITextMessage>(message);
        if (!text || static_cast<int64_t>(text->GetText().size()) != size_) bad_.store(true);
        message->Acknowledge();
        const int64_t received = ++received_;
        if (received % std::max<int64_t>(1, expected_ / 10) == 0) {
            std::lock_guard lock(mutex_);
            samples_.push_back(ResidentKiB());
        }
        if (received == expected_) {
            std::lock_guard lock(mutex_);
            done_ = Clock::now();
            changed_.notify_all();
        }
    }

    // The moment the last message came, or nothing when the time ran out.
    bool Wait(std::chrono::seconds limit, Clock::time_point& done) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return received_.load() >= expected_; })) return false;
        done = done_;
        return true;
    }
    int64_t Received() const { return received_.load(); }
    bool Bad() const { return bad_.load(); }
    std::vector<int64_t> Samples() {
        std::lock_guard lock(mutex_);
        return samples_;
    }

private:
    const int64_t expected_;
    const int64_t size_;
    std::atomic<int64_t> received_{0};
    std::atomic<bool> bad_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    Clock::time_point done_;
    std::vector<int64_t> samples_;
};

struct TResult {
    double PublishSeconds = 0;
    double ConsumeSeconds = 0;
    std::vector<int64_t> PublishResidentKiB;
    std::vector<int64_t> ConsumeResidentKiB;
};

TResult RunApi(const TOptions& options) {
    TKQConnectionFactory factory;
    // A broker busy with a long run may take a while to confirm the last message.
    factory.SetBrokerURL("stomp://127.0.0.1:" + std::to_string(options.Port) + "?send.receipt.timeout=120000");
    const std::string queueName = "bench-api-" + NewGuidText().substr(1, 36);
    const std::string body(static_cast<size_t>(options.Size), 'x');
    TResult result;

    const IMQContextPtr sending = factory.CreateContext();
    const auto queue = sending->CreateQueue(queueName);
    const auto producer = sending->CreateProducer();
    const int64_t step = std::max<int64_t>(1, options.Count / 10);
    const auto publishStart = Clock::now();
    for (int64_t i = 1; i < options.Count; ++i) {
        producer->Send(queue, body);
        if (i % step == 0) result.PublishResidentKiB.push_back(ResidentKiB());
    }
    // Persistent: waits for the broker's receipt, which it sends after
    // everything before it.
    producer->SetDeliveryMode(TDeliveryMode::Persistent)->Send(queue, body);
    result.PublishSeconds = Seconds(Clock::now() - publishStart);
    result.PublishResidentKiB.push_back(ResidentKiB());
    sending->Close();

    const IMQContextPtr receiving = factory.CreateContext(TAcknowledgementMode::ClientIndividualAcknowledge);
    const auto source = receiving->CreateQueue(queueName + "?prefetch-count=" + std::to_string(options.Prefetch));
    const auto counter = std::make_shared<TAckingCounter>(options.Count, options.Size);
    const auto consumeStart = Clock::now();
    const auto consumer = receiving->CreateConsumer(source);
    consumer->SetMessageListener(counter);
    Clock::time_point done;
    if (!counter->Wait(std::chrono::seconds(options.TimeoutSeconds), done)) {
        receiving->Close();
        throw std::runtime_error("received " + std::to_string(counter->Received()) + " of " +
                                 std::to_string(options.Count) + " messages in time");
    }
    result.ConsumeSeconds = Seconds(done - consumeStart);
    result.ConsumeResidentKiB = counter->Samples();
    consumer->Close();
    receiving->Close();
    if (counter->Bad()) throw std::runtime_error("a message arrived with the wrong body");
    return result;
}

// The "seconds" figure of the ceiling's JSON line for one job.
double RunCeiling(const TOptions& options, const std::string& job, const std::string& destination) {
    const std::string command = options.Ceiling + " " + job + " --port " + std::to_string(options.Port) +
                                " --destination " + destination + " --count " + std::to_string(options.Count) +
                                " --size " + std::to_string(options.Size) + " --prefetch " +
                                std::to_string(options.Prefetch) + " --timeout " +
                                std::to_string(options.TimeoutSeconds);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run the ceiling");
    std::string output;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    if (pclose(pipe) != 0) throw std::runtime_error("the ceiling's " + job + " failed");
    const size_t at = output.find("\"seconds\":");
    if (at == std::string::npos) throw std::runtime_error("the ceiling printed no seconds: " + output);
    return std::strtod(output.c_str() + at + 10, nullptr);
}

}  // namespace

int main(int argc, char* argv[]) {
    const TOptions options = ParseOptions(argc, argv);
    try {
        double ceilingPublish = 0;
        double ceilingConsume = 0;
        if (!options.Ceiling.empty()) {
            const std::string destination = "/queue/bench-ceiling-" + NewGuidText().substr(1, 36);
            ceilingPublish = RunCeiling(options, "publish", destination);
            ceilingConsume = RunCeiling(options, "consume", destination);
        }
        const TResult api = RunApi(options);
        const double n = static_cast<double>(options.Count);
        std::string line = fmt::sprintf(
            "{\"client\": \"ostrel-api\", \"n\": %d, \"size\": %d, \"prefetch\": %d, "
            "\"publish_msgs_per_s\": %.1f, \"consume_msgs_per_s\": %.1f",
            options.Count, options.Size, options.Prefetch, n / api.PublishSeconds, n / api.ConsumeSeconds);
        if (!options.Ceiling.empty())
            line += fmt::sprintf(
                ", \"ceiling_publish_msgs_per_s\": %.1f, \"ceiling_consume_msgs_per_s\": %.1f, "
                "\"publish_ratio\": %.3f, \"consume_ratio\": %.3f",
                n / ceilingPublish, n / ceilingConsume, ceilingPublish / api.PublishSeconds,
                ceilingConsume / api.ConsumeSeconds);
        line += ", \"publish_rss_kib\": " + Json(api.PublishResidentKiB) +
                ", \"consume_rss_kib\": " + Json(api.ConsumeResidentKiB) +
                ", \"peak_rss_kib\": " + std::to_string(PeakResidentKiB()) + "}";
        std::puts(line.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_api: %s\n", e.what());
        return 1;
    }
}
