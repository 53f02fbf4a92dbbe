// What a hostile or stalled broker costs a user of the messaging API, against
// fakes on 127.0.0.1: the peak memory of an endless body, the time Start takes
// against a dribbled CONNECTED, the return times of Receive(500) while a
// MESSAGE dribbles, the time a Send takes to fail against a broker that reads
// nothing, and the time Stop and Close take on a connection whose consumer
// has a message listener. One JSON line per case.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/api/KQConnection.h>
#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/core/DeferredRelease.h>
#include <ostrel/messaging/KQMQInterfaces.h>
#include "bench/support/CommandLine.h"
#include "bench/support/Results.h"
#include "bench/support/Timing.h"
#include "tests/support/FakeStompBroker.h"
#include "tests/support/ProcessMemory.h"
#include "tests/support/StalledPeers.h"

using namespace ostrel;
using namespace ostrel::bench;
using ostrel::testing::TDeafBroker;
using ostrel::testing::TFakeConnection;
using ostrel::testing::TFakeSender;
using ostrel::testing::StatusBytes;
using ostrel::testing::TFakeStompBroker;

namespace {

constexpr int64_t kMiB = 1024 * 1024;

// Defaults for every case; main checks each number's range before a case sees it. The two caps
// bound the cases whose fake peer would otherwise go on sending for as long as the client listens.
struct TOptions {
    std::string Job;  // none: all
    int Connections = 200;
    int Repeats = 3;
    int EndlessCapMiB = 512;  // what an endless body sends at most
    int StallCapS = 30;       // how long a dribble goes on at most
};

// Sorts its own copy and takes the element at index p * n, cut to a whole number. With 200 values,
// p = 0.9 reads index 180, the 181st smallest; p = 1 would give 200, so it is clamped to 199, the
// maximum. The early return for an empty vector also keeps size() - 1 from wrapping round.
double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// A connectTimeout of 0 leaves the factory's own setting alone, while sendTimeout is always passed
// on, -1 included.
std::shared_ptr<TKQConnection> Connection(const std::string& url, int32_t connectTimeout = 0,
                                          int32_t sendTimeout = -1) {
    auto factory = std::make_shared<TKQConnectionFactory>("guest", "not-the-password", url);
    if (connectTimeout > 0) factory->SetConnectTimeout(connectTimeout);
    factory->SetSendTimeout(sendTimeout);
    return std::dynamic_pointer_cast<TKQConnection>(factory->CreateConnection());
}

// The text of what f raises; "" when it returns.
template <typename F>
std::string Raised(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Keeps the JSON lines readable: a longer text is cut to 160 characters and the dots, 163 in all.
std::string Short(const std::string& text) { return text.size() > 160 ? text.substr(0, 160) + "..." : text; }

// step, until capS have passed: then the connection is closed.
TFakeSender::TStep Capped(TFakeSender::TStep step, int capS) {
    // The clock starts when Capped is called, not at the first step. The limit is checked only
    // between steps, so a step already under way is not cut short.
    return [step = std::move(step), capS, start = Clock::now()](TFakeConnection& target) {
        if (Clock::now() - start > std::chrono::seconds(capS)) {
            target.Close();
            return false;
        }
        return step(target);
    };
}

// Ignores what it gets: CloseWithListener needs only that a listener is set on the consumer.
class TListener : public IMessageListener {
public:
    void OnMessage(const IMessagePtr&) override {}
};

// Each round makes a new connection with one session and one listening consumer, then times Stop
// and Close separately. All rounds share one broker, so connections are opened and closed one
// after another, never side by side.
void CloseWithListener(const TOptions& o) {
    TFakeStompBroker broker;
    broker.Start();
    std::vector<double> stops, closes;
    for (int i = 0; i < o.Connections; ++i) {
        auto connection = Connection(broker.GetUrl());
        connection->Start();
        auto session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        auto consumer = session->CreateConsumer(session->CreateQueue("q"));
        consumer->SetMessageListener(std::make_shared<TListener>());
        // The receive thread is in its wait for input.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto start = Clock::now();
        connection->Stop();
        stops.push_back(Milliseconds(Clock::now() - start));
        // Started again so that Close is timed on a running connection and not on one that Stop
        // has already brought to rest; the pause after it serves the same purpose as the one
        // before Stop.
        connection->Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        start = Clock::now();
        connection->Close();
        closes.push_back(Milliseconds(Clock::now() - start));
    }
    // Sums the closes alone, without stops or pauses: 200 closes of 2 ms each are printed as
    // close_total_s 0.400.
    double total = 0;
    for (const double c : closes) total += c;
    TJsonLine()
        .Text("job", "close_with_listener")
        .Int("n", o.Connections)
        .Fixed("stop_median_ms", Median(stops), 2)
        .Fixed("stop_p90_ms", Percentile(stops, 0.9), 2)
        .Fixed("stop_max_ms", Percentile(stops, 1), 2)
        .Fixed("close_median_ms", Median(closes), 2)
        .Fixed("close_p90_ms", Percentile(closes, 0.9), 2)
        .Fixed("close_max_ms", Percentile(closes, 1), 2)
        .Fixed("close_total_s", total / 1000, 3)
        .Print();
}

// Feeds a consumer a MESSAGE whose body never ends and measures how far the process's resident
// memory grows before Receive raises. Each case has its own broker and connection, and prints its
// line even if Start failed, then with zeros for the figures.
void EndlessBody(const TOptions& o) {
    struct TCase {
        std::string Query;
        bool ContentLength;
        // Used for the declared content-length and the printed limit_mib only; the library learns
        // its limit from Query. The two must therefore be kept in step by hand: 16777216 / 1048576
        // = 16 MiB.
        int64_t Limit;
    };
    const std::vector<TCase> cases = {{"?maxBodyLength=16777216", false, 16 * kMiB},
                                      {"?maxBodyLength=16777216", true, 16 * kMiB},
                                      {"", false, 128 * kMiB},
                                      {"", true, 128 * kMiB}};
    const std::string chunk(kMiB, 'x');
    for (const TCase& c : cases) {
        TFakeStompBroker broker;
        broker.Start();
        // Declared outside the block below because they are printed after the connection, consumer
        // and sender in it are gone.
        std::string error;
        int64_t sent = 0, peak = 0;
        double seconds = 0;
        {
            auto connection = Connection(broker.GetUrl() + c.Query);
            error = Raised([&] { connection->Start(); });
            if (error.empty()) {
                auto session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
                auto consumer = session->CreateConsumer(session->CreateQueue("q"));
                ::malloc_trim(0);
                // The baseline is taken after the trim, and the peak is reset next to it. Without
                // the reset, VmHWM could still hold the higher peak of an earlier case and the
                // growth would come out too large.
                const int64_t before = StatusBytes("VmRSS");
                ostrel::testing::ResetResidentPeak();
                // The declared length equals the limit and does not exceed it. At 16 MiB the first
                // 16 chunks fill the body, and the 17th puts an 'x' where the frame's closing NUL
                // belongs. Without the header only a NUL ends the body, and no chunk contains one.
                const std::string header =
                    c.ContentLength ? "MESSAGE\ncontent-length:" + std::to_string(c.Limit) + "\n\n" : "MESSAGE\n\n";
                const int64_t cap = int64_t{o.EndlessCapMiB} * kMiB;
                // The first call sends the header, as exchange returns true just once; later calls
                // send 1 MiB each until the cap. Sent counts body octets only, and adds a chunk
                // before writing it, so a chunk whose write fails is included.
                TFakeSender sender(broker.Connection(0), [&, first = true](TFakeConnection& target) mutable {
                    if (std::exchange(first, false)) return target.SendRaw(header);
                    if (sent >= cap) return false;
                    sent += static_cast<int64_t>(chunk.size());
                    return target.SendRaw(chunk);
                });
                const auto start = Clock::now();
                // An exception from Receive is the way out that is being measured; it ends the
                // loop and becomes the error text. The 120 seconds bound a run in which nothing is
                // raised, and error is then empty.
                error = Raised([&] {
                    while (Clock::now() - start < std::chrono::seconds(120)) consumer->Receive(1000);
                });
                seconds = Seconds(Clock::now() - start);
                // VmHWM is a high-water mark, so it still shows the peak if the library freed the
                // body when it raised.
                peak = StatusBytes("VmHWM") - before;
                sender.Stop();
            }
        }
        // Memory of this case must be given back before the next one takes its baseline, or that
        // baseline would be too high and the growth too small.
        WaitForDeferredReleases();
        ::malloc_trim(0);
        TJsonLine()
            .Text("job", "endless_body")
            .Text("limit", c.Query.empty() ? "default" : "maxBodyLength=16777216")
            .Bool("content_length", c.ContentLength)
            .Fixed("limit_mib", static_cast<double>(c.Limit) / kMiB, 0)
            .Fixed("sent_mib", static_cast<double>(sent) / kMiB, 0)
            .Fixed("peak_growth_mib", static_cast<double>(peak) / kMiB, 1)
            .Fixed("seconds", seconds, 3)
            .Text("error", Short(error))
            .Print();
    }
}

// Answers CONNECT with a CONNECTED frame whose header lines keep coming and never reach the blank
// line that would end them. Start thus keeps receiving data without ever getting a whole frame,
// which shows whether the connect timeout covers the whole wait or only the gaps between reads.
void DribbledConnected(const TOptions& o) {
    for (int r = 0; r < o.Repeats; ++r) {
        TFakeStompBroker broker;
        std::unique_ptr<TFakeSender> sender;
        // Guards sender, which the broker's frame handler sets and the code after Start resets.
        std::mutex lock;
        broker.OnFrame([&](TFakeConnection& target, const ostrel::testing::TFakeFrame& frame) {
            if (frame.Command != "CONNECT") return false;
            std::lock_guard guard(lock);
            sender = std::make_unique<TFakeSender>(
                broker.Connection(target.GetIndex()),
                Capped(ostrel::testing::Dribble("CONNECTED\nversion:1.2\n", "x:1\n"), o.StallCapS));
            return true;
        });
        // The handler is installed before the broker starts, so the first CONNECT already meets
        // it.
        broker.Start();
        // The 2000 ms must stay below the stall cap for the timeout to be what ends Start. With
        // the default of 30 s the two are easy to tell apart in start_ms; with --stall-cap-s 1 the
        // closed connection comes first.
        auto connection = Connection(broker.GetUrl(), 2000);
        const auto start = Clock::now();
        const std::string error = Raised([&] { connection->Start(); });
        const double ms = Milliseconds(Clock::now() - start);
        {
            std::lock_guard guard(lock);
            sender.reset();
        }
        TJsonLine()
            .Text("job", "dribbled_connected")
            .Int("connect_timeout_ms", 2000)
            .Fixed("start_ms", ms, 1)
            .Text("error", Short(error))
            .Print();
    }
}

// Here the connection is made normally and the MESSAGE is what never gets past its headers, so no
// Receive has a message to return. Each call's duration shows whether 500 ms holds while octets
// keep trickling in.
void DribbledMessage(const TOptions& o) {
    for (int r = 0; r < o.Repeats; ++r) {
        TFakeStompBroker broker;
        broker.Start();
        auto connection = Connection(broker.GetUrl());
        connection->Start();
        auto session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        auto consumer = session->CreateConsumer(session->CreateQueue("q"));
        TFakeSender sender(broker.Connection(0), Capped(ostrel::testing::Dribble("MESSAGE\ndestination:/queue/q\n", "x:1\n"),
                                                        o.StallCapS));
        std::vector<double> calls;
        const auto start = Clock::now();
        const std::string error = Raised([&] {
            // Runs 10 s past the dribble's cap, 40 s by default, so that the closing of the
            // connection is still seen by a Receive.
            while (Clock::now() - start < std::chrono::seconds(o.StallCapS + 10)) {
                const auto call = Clock::now();
                try {
                    consumer->Receive(500);
                } catch (...) {
                    // The call that raises is recorded too, so it counts in calls and in the
                    // median and maximum.
                    calls.push_back(Milliseconds(Clock::now() - call));
                    throw;
                }
                calls.push_back(Milliseconds(Clock::now() - call));
            }
        });
        const double untilError = Milliseconds(Clock::now() - start);
        sender.Stop();
        TJsonLine()
            .Text("job", "dribbled_message")
            .Int("receive_timeout_ms", 500)
            .Int("calls", static_cast<int64_t>(calls.size()))
            .Fixed("receive_median_ms", Median(calls), 1)
            .Fixed("receive_max_ms", Percentile(calls, 1), 1)
            .Fixed("until_error_ms", untilError, 1)
            .Text("error", Short(error))
            .Print();
    }
}

// Two producers on one connection send to a broker that reads nothing: the first fills the way out
// until its Send fails, the second shows what a writer waiting behind it goes through.
void DeafBrokerSend(const TOptions& o) {
    for (const int32_t sendTimeout : {2000, -1}) {
        // The run with -1 is done once, the one with 2000 ms o.Repeats times: by default 3 + 1 = 4
        // lines.
        for (int r = 0; r < (sendTimeout == -1 ? 1 : o.Repeats); ++r) {
            TDeafBroker broker;
            auto connection = Connection(broker.GetUrl(), 0, sendTimeout);
            connection->Start();
            std::vector<ISessionPtr> sessions;
            std::vector<IMessageProducerPtr> producers;
            // Each thread gets a session and producer of its own, so the connection is all that
            // the two writers share.
            for (int i = 0; i < 2; ++i) {
                sessions.push_back(connection->CreateSession(TAcknowledgementMode::AutoAcknowledge));
                producers.push_back(sessions.back()->CreateProducer(sessions.back()->CreateQueue("q")));
                producers.back()->SetDeliveryMode(TDeliveryMode::NonPersistent);
            }
            const std::string body(kMiB, 'p');
            std::atomic<int64_t> sends{0};
            // Written by the first thread without a lock, as is error; both may be read only after
            // the join.
            double failing = 0;
            std::string error;
            std::thread first([&] {
                error = Raised([&] {
                    // At most 256 MiB in all, so the loop ends even if no Send fails; failing then
                    // stays 0 and error empty.
                    for (int i = 0; i < 256; ++i) {
                        const auto message = sessions[0]->CreateBytesMessage();
                        message->SetBytes(body);
                        const auto start = Clock::now();
                        try {
                            producers[0]->Send(message);
                        } catch (...) {
                            failing = Milliseconds(Clock::now() - start);
                            throw;
                        }
                        ++sends;
                    }
                });
            });
            // A second writer comes once the first one is stuck.
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            const auto start = Clock::now();
            const std::string second = Raised([&] { producers[1]->Send(sessions[1]->CreateTextMessage("behind")); });
            const double secondMs = Milliseconds(Clock::now() - start);
            first.join();
            TJsonLine()
                .Text("job", "deaf_broker_send")
                .Int("send_timeout_ms", sendTimeout)
                .Int("sends_before", sends)
                .Fixed("failing_send_ms", failing, 1)
                .Text("error", Short(error))
                .Fixed("second_writer_ms", secondMs, 1)
                .Text("second_error", Short(second))
                .Bool("connected_after", connection->IsConnected())
                .Print();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    TOptions o;
    TCommandLine line("bench_receive_faults",
                      "bench_receive_faults [all|close|body|connect|receive|send] [--connections N] [--repeats N] "
                      "[--endless-cap-mib N] [--stall-cap-s N]");
    // The false lets the job be left out; Job is then empty, which counts as "all" below.
    line.Job(o.Job, {"all", "close", "body", "connect", "receive", "send"}, false);
    // The lower bound of 1 means that the medians and percentiles have at least one value to work
    // on.
    line.Number("--connections", o.Connections, 1, 10000);
    line.Number("--repeats", o.Repeats, 1, 100);
    line.Number("--endless-cap-mib", o.EndlessCapMiB, 1, 4096);
    line.Number("--stall-cap-s", o.StallCapS, 1, 120);
    line.Parse(argc, argv);
    return RunReportingFailure("bench_receive_faults", [&] {
        const bool all = o.Job.empty() || o.Job == "all";
        if (all || o.Job == "close") CloseWithListener(o);
        if (all || o.Job == "body") EndlessBody(o);
        if (all || o.Job == "connect") DribbledConnected(o);
        if (all || o.Job == "receive") DribbledMessage(o);
        if (all || o.Job == "send") DeafBrokerSend(o);
        WaitForDeferredReleases();
    });
}
