// bench_consumers: delivery to many consumers of one connection, against the
// scripted fake broker of the tests on 127.0.0.1, so that it measures the
// client: the broker sends MESSAGE frames that it encoded before the clock
// started, in 64 KiB writes, and reads nothing back (the session acknowledges
// in client mode, and the messages are never acknowledged).
//
//   bench_consumers [--consumers C] [--messages N] [--size B] [--repeats R]
//
// For each run: C consumers of one client-acknowledge session, each with a
// listener on its own queue, subscribed without waiting for receipts (the
// time to subscribe is the client's); then N messages, spread round-robin
// over the consumers' subscriptions, timed from the first octet the broker
// sends to the Nth listener call. Every message must reach the consumer its
// subscription names. Prints one JSON line per run; exits 1 when a run fails.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/CommandLine.h"
#include "bench/support/Results.h"
#include "bench/support/Timing.h"
#include "tests/support/FakeStompBroker.h"
#include <ostrel/api/KQConnectionFactory.h>

using namespace ostrel;
using bench::Clock;
using ostrel::testing::TFakeFrame;
using ostrel::testing::TFakeStompBroker;

namespace {

struct TOptions {
    int64_t Consumers = 1;
    int64_t Messages = 200000;
    int64_t Size = 20;
    int64_t Repeats = 1;
};

// Counts the messages of one subscription, and those that came to the wrong one.
class TCounter : public IMessageListener {
public:
    TCounter(std::string queue, std::atomic<int64_t>& total, std::atomic<int64_t>& misrouted)
        : queue_(std::move(queue)), total_(total), misrouted_(misrouted) {}

    void OnMessage(const IMessagePtr& message) override {
        const auto queue = std::dynamic_pointer_cast<IQueue>(message->GetJMSDestination());
        if (!queue || queue->GetQueueName() != queue_)
            misrouted_.fetch_add(1, std::memory_order_relaxed);
        total_.fetch_add(1, std::memory_order_release);
    }

private:
    std::string queue_;
    std::atomic<int64_t>& total_;
    std::atomic<int64_t>& misrouted_;
};

std::string QueueName(int64_t index) { return "c-" + std::to_string(index); }

void Run(const TOptions& o) {
    TFakeStompBroker broker;
    broker.Start();
    TKQConnectionFactory factory("guest", "bench", broker.GetUrl() + "?subscribe.receipt=false");
    const IConnectionPtr connection = factory.CreateConnection();
    connection->Start();
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::ClientAcknowledge);
    std::atomic<int64_t> total{0};
    std::atomic<int64_t> misrouted{0};
    std::vector<IMessageConsumerPtr> consumers;
    consumers.reserve(static_cast<size_t>(o.Consumers));

    const auto subscribeStart = Clock::now();
    for (int64_t i = 0; i < o.Consumers; ++i) {
        const IMessageConsumerPtr consumer = session->CreateConsumer(session->CreateQueue(QueueName(i)));
        consumer->SetMessageListener(std::make_shared<TCounter>(QueueName(i), total, misrouted));
        consumers.push_back(consumer);
    }
    const double subscribeSeconds = bench::Seconds(Clock::now() - subscribeStart);
    if (!broker.WaitForFrame("SUBSCRIBE", static_cast<size_t>(o.Consumers), 60000))
        throw std::runtime_error("the broker did not get every SUBSCRIBE");
    const std::vector<TFakeFrame> subscribes = broker.FramesOf("SUBSCRIBE");

    // Encoded before the clock starts: the broker's part is one write per 64 KiB.
    std::string wire;
    const std::string body(static_cast<size_t>(o.Size), 'x');
    for (int64_t n = 0; n < o.Messages; ++n) {
        const TFakeFrame& subscribe = subscribes[static_cast<size_t>(n % o.Consumers)];
        const std::string id = std::to_string(n);
        wire += ostrel::testing::EncodeFakeFrame(TFakeFrame("MESSAGE",
                                                            {{"subscription", subscribe.Header("id")},
                                                             {"message-id", "m-" + id},
                                                             {"ack", "a-" + id},
                                                             {"destination", subscribe.Header("destination")},
                                                             {"content-type", "text/plain"}},
                                                            body));
    }
    const auto peer = broker.Connection(0);
    const auto start = Clock::now();
    std::thread sender([&] {
        constexpr size_t kChunk = 64 * 1024;
        for (size_t at = 0; at < wire.size(); at += kChunk)
            if (!peer->SendRaw(std::string_view(wire).substr(at, kChunk))) return;
    });
    const auto deadline = start + std::chrono::seconds(300);
    while (total.load(std::memory_order_acquire) < o.Messages && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double seconds = bench::Seconds(Clock::now() - start);
    sender.join();
    const int64_t delivered = total.load();
    connection->Close();
    if (delivered != o.Messages)
        throw std::runtime_error("delivered " + std::to_string(delivered) + " of " + std::to_string(o.Messages));
    if (misrouted.load() != 0) throw std::runtime_error(std::to_string(misrouted.load()) + " messages misrouted");
    bench::TJsonLine()
        .Text("bench", "consumers")
        .Int("consumers", o.Consumers)
        .Int("n", o.Messages)
        .Int("size", o.Size)
        .Fixed("subscribe_seconds", subscribeSeconds, 4)
        .Fixed("seconds", seconds, 4)
        .Fixed("msgs_per_s", static_cast<double>(o.Messages) / seconds, 1)
        .Print();
}

}  // namespace

int main(int argc, char* argv[]) {
    TOptions o;
    bench::TCommandLine line("bench_consumers",
                             "bench_consumers [--consumers C] [--messages N] [--size B] [--repeats R]");
    line.Number("--consumers", o.Consumers, 1, 100000);
    line.Number("--messages", o.Messages, 1, 10000000);
    line.Number("--size", o.Size, 0, 1 << 20);
    line.Number("--repeats", o.Repeats, 1, 100);
    line.Parse(argc, argv);
    return bench::RunReportingFailure("bench_consumers", [&] {
        for (int64_t r = 0; r < o.Repeats; ++r) Run(o);
    });
}
