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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/Broker.h"
#include "bench/support/Ceiling.h"
#include "bench/support/CommandLine.h"
#include "bench/support/Options.h"
#include "bench/support/Results.h"
#include "bench/support/Timing.h"
#include <ostrel/stomp/KQStompClient.h>
#include <ostrel/transport/KQAdapterRegistry.h>
#include <ostrel/transport/KQCommAdapterIndy.h>

namespace {

using namespace ostrel;
using bench::Clock;

using TOptions = bench::TRepeatedRunOptions;

// The client under test: counts MESSAGE frames on the receive thread and,
// in client-individual mode, acknowledges each one there.
class TBenchClient final : public TKQStompClient {
public:
    TBenchClient(bool ackEach, size_t bodySize, long expected)
        : ackEach_(ackEach), bodySize_(bodySize), arrivals_(expected) {}
    ~TBenchClient() override { EndCallbacks(); }

    void HandleMessageFrame(const std::shared_ptr<IStompFrame>& frame) override {
        if (frame->GetBody().size() != bodySize_) badBodies_.fetch_add(1);
        if (ackEach_) Ack(frame->GetHeader("ack"), "0", "");
        arrivals_.Arrive();
    }

    void UnsubscribeDurable(const std::string&, const std::string& subscriptionName) override {
        TKQStompFrame frame("UNSUBSCRIBE");
        frame.AddHeader("id", subscriptionName);
        frame.AddHeader("persistent", "true");
        frame.AddHeader("auto-delete", "false");
        SendFrameWithReceipt(frame);
    }

    bool WaitAll(Clock::time_point deadline) { return arrivals_.Wait(deadline); }
    long Received() const { return arrivals_.Count(); }
    long BadBodies() const { return badBodies_.load(); }

private:
    const bool ackEach_;
    const size_t bodySize_;
    bench::TArrivals arrivals_;
    std::atomic<long> badBodies_{0};
};

std::shared_ptr<TBenchClient> Connected(const TOptions& o, bool ackEach) {
    auto client = std::make_shared<TBenchClient>(ackEach, static_cast<size_t>(o.Size), o.Count);
    client->SetCommAdapter(CreateDefaultAdapter());
    client->SetLogin("guest");
    client->SetPasscode(bench::Passcode());
    // The confirming receipt comes once the broker has taken every frame.
    const std::string url = bench::StompURL(bench::kLoopbackHost, o.Port, o.TimeoutSeconds * 1000);
    client->SetURI(CreateURI(url, DefaultStompPort));
    client->Connect();
    return client;
}

// Sends N frames; returns messages/s.
double SendAll(const TOptions& o, const std::string& queue, Clock::time_point deadline) {
    auto client = Connected(o, false);
    const std::string body = bench::MakeBody(static_cast<size_t>(o.Size));
    const TStompHeaderList headers = {{"content-type", "text/plain"}};
    const auto start = Clock::now();
    for (long i = 0; i < o.Count; ++i) {
        if ((i & 1023) == 0 && Clock::now() > deadline) throw std::runtime_error("time limit reached while sending");
        client->Send(queue, body, headers, false, i + 1 == o.Count, -1);
    }
    const double seconds = bench::Seconds(Clock::now() - start);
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
    const double seconds = bench::Seconds(Clock::now() - start);
    if (client->BadBodies() != 0) throw std::runtime_error("messages with a wrong body size arrived");
    client->Disconnect();
    return static_cast<double>(o.Count) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const TOptions o = bench::ParseRepeatedRunOptions("bench_stomp_client", argc, argv);
    return bench::RunReportingFailure("bench_stomp_client", [&] {
        EnsureCommAdapterIndyRegistered();
        const auto deadline = Clock::now() + std::chrono::seconds(o.TimeoutSeconds);
        const bench::TCeilingRun ceiling = bench::CeilingRun(bench::FindCeiling(o.Ceiling), o);

        std::vector<double> sendRates, ackRates, autoRates, ceilingPublish, ceilingConsume;
        for (int r = 0; r < o.Repeats; ++r) {
            for (const bool ackEach : {true, false}) {
                const std::string queue = bench::FreshQueue("bench-client");
                sendRates.push_back(SendAll(o, queue, deadline));
                (ackEach ? ackRates : autoRates).push_back(ReceiveAll(o, queue, ackEach, deadline));
            }
            if (!ceiling.Path.empty()) {
                const std::string queue = bench::FreshQueue("bench-ceiling");
                ceilingPublish.push_back(bench::RunCeiling(ceiling, "publish", queue));
                ceilingConsume.push_back(bench::RunCeiling(ceiling, "consume", queue));
            }
        }
        const double send = bench::Median(sendRates), ack = bench::Median(ackRates), autoAck = bench::Median(autoRates);
        bench::TJsonLine line = bench::RunResult("ostrel", o);
        line.Int("repeats", o.Repeats)
            .Fixed("send_msgs_per_s", send, 1)
            .Fixed("receive_ack_each_msgs_per_s", ack, 1)
            .Fixed("receive_auto_ack_msgs_per_s", autoAck, 1);
        if (!ceiling.Path.empty()) {
            const double publish = bench::Median(ceilingPublish), consume = bench::Median(ceilingConsume);
            line.Fixed("ceiling_publish_msgs_per_s", publish, 1)
                .Fixed("ceiling_consume_msgs_per_s", consume, 1)
                .Fixed("send_share", send / publish, 3)
                .Fixed("receive_ack_each_share", ack / consume, 3);
        }
        line.Print();
    });
}
