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
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/Broker.h"
#include "bench/support/Ceiling.h"
#include "bench/support/CommandLine.h"
#include "bench/support/Options.h"
#include "bench/support/Results.h"
#include "bench/support/Timing.h"
#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/core/Convert.h>

using namespace ostrel;
using bench::Clock;

namespace {

using TOptions = bench::TRunOptions;

TOptions ParseOptions(int argc, char* argv[]) {
    TOptions options;
    options.Count = 100000;
    options.TimeoutSeconds = 600;
    bench::TCommandLine line("bench_api",
                             "bench_api --port P [--count N] [--size B] [--prefetch P] [--ceiling PATH] [--timeout S]");
    bench::DeclareRunOptions(line, options, 100000000);
    line.Parse(argc, argv);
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

// Acknowledges every message and counts them; runs on the receive thread.
class TAckingCounter : public IMessageListener {
public:
    TAckingCounter(int64_t expected, int64_t size) : expected_(expected), size_(size), arrivals_(expected) {}

    void OnMessage(const IMessagePtr& message) override {
        const auto text = std::dynamic_pointer_cast<ITextMessage>(message);
        if (!text || static_cast<int64_t>(text->GetText().size()) != size_) bad_.store(true);
        message->Acknowledge();
        if (arrivals_.Arrive() % std::max<int64_t>(1, expected_ / 10) == 0) {
            std::lock_guard lock(mutex_);
            samples_.push_back(ResidentKiB());
        }
    }

    // True once the last message came, false when the time ran out.
    bool Wait(Clock::time_point deadline) { return arrivals_.Wait(deadline); }
    Clock::time_point Done() const { return arrivals_.Done(); }
    int64_t Received() const { return arrivals_.Count(); }
    bool Bad() const { return bad_.load(); }
    std::vector<int64_t> Samples() {
        std::lock_guard lock(mutex_);
        return samples_;
    }

private:
    const int64_t expected_;
    const int64_t size_;
    bench::TArrivals arrivals_;
    std::atomic<bool> bad_{false};
    std::mutex mutex_;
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
    factory.SetBrokerURL(bench::StompURL(bench::kLoopbackHost, options.Port, 120000));
    const std::string queueName = bench::UniqueName("bench-api");
    const std::string body = bench::MakeBody(static_cast<size_t>(options.Size));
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
    result.PublishSeconds = bench::Seconds(Clock::now() - publishStart);
    result.PublishResidentKiB.push_back(ResidentKiB());
    sending->Close();

    const IMQContextPtr receiving = factory.CreateContext(TAcknowledgementMode::ClientIndividualAcknowledge);
    const auto source = receiving->CreateQueue(queueName + "?prefetch-count=" + std::to_string(options.Prefetch));
    const auto counter = std::make_shared<TAckingCounter>(options.Count, options.Size);
    const auto consumeStart = Clock::now();
    const auto consumer = receiving->CreateConsumer(source);
    consumer->SetMessageListener(counter);
    if (!counter->Wait(Clock::now() + std::chrono::seconds(options.TimeoutSeconds))) {
        receiving->Close();
        throw std::runtime_error("received " + std::to_string(counter->Received()) + " of " +
                                 std::to_string(options.Count) + " messages in time");
    }
    result.ConsumeSeconds = bench::Seconds(counter->Done() - consumeStart);
    result.ConsumeResidentKiB = counter->Samples();
    consumer->Close();
    receiving->Close();
    if (counter->Bad()) throw std::runtime_error("a message arrived with the wrong body");
    return result;
}

}  // namespace

int main(int argc, char* argv[]) {
    const TOptions options = ParseOptions(argc, argv);
    return bench::RunReportingFailure("bench_api", [&] {
        double ceilingPublish = 0;
        double ceilingConsume = 0;
        if (!options.Ceiling.empty()) {
            const bench::TCeilingRun ceiling = bench::CeilingRun(bench::FindCeiling(options.Ceiling), options);
            const std::string destination = bench::FreshQueue("bench-ceiling");
            ceilingPublish = bench::RunCeiling(ceiling, "publish", destination, "seconds");
            ceilingConsume = bench::RunCeiling(ceiling, "consume", destination, "seconds");
        }
        const TResult api = RunApi(options);
        const double n = static_cast<double>(options.Count);
        bench::TJsonLine line = bench::RunResult("ostrel-api", options);
        line.Fixed("publish_msgs_per_s", n / api.PublishSeconds, 1)
            .Fixed("consume_msgs_per_s", n / api.ConsumeSeconds, 1);
        if (!options.Ceiling.empty())
            line.Fixed("ceiling_publish_msgs_per_s", n / ceilingPublish, 1)
                .Fixed("ceiling_consume_msgs_per_s", n / ceilingConsume, 1)
                .Fixed("publish_ratio", ceilingPublish / api.PublishSeconds, 3)
                .Fixed("consume_ratio", ceilingConsume / api.ConsumeSeconds, 3);
        line.Ints("publish_rss_kib", api.PublishResidentKiB)
            .Ints("consume_rss_kib", api.ConsumeResidentKiB)
            .Int("peak_rss_kib", PeakResidentKiB())
            .Print();
    });
}
