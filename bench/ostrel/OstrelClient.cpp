// bench_ostrel_client: the comparison's two stream jobs done with this
// library through its public messaging API, written the way an application
// would write them (a connection factory, one context per job, a producer, a
// consumer with a message listener), with the command line and the one-line
// JSON output of every client of bench/compare.py.
//
//   bench_ostrel_client publish --port P --destination /queue/NAME --count N --size B
//                               [--stream] [--persistent] [--receipts] [--window W] [--timeout S] [--bytes]
//   bench_ostrel_client consume --port P --destination /queue/NAME --count N --size B
//                               [--stream] [--prefetch P] [--timeout S] [--bytes] [--auto-ack]
//   bench_ostrel_client ping|rpc --port P --destination /queue/NAME --count N --size B
//                               [--warmup W] [--listener]
//   ... [--tls-dir DIR]: over TLS (stomp+ssl), --port being the TLS listener's,
//   trusting DIR/ca.pem and presenting DIR/client.pem (scripts/rabbitmq's node
//   folder has them under tls/); --host must be a name the certificate holds.
//   ... [--log error|warning|connection|frame]: with a log sink installed at
//   that level (one that counts its records and their octets, the cheapest an
//   application would install), so that the log's cost shows beside none.
//
// publish: N text messages to the queue. With --persistent every message is
// persistent, and the library waits for the broker's receipt of each before
// the next (--receipts alone: the same for non-persistent messages, through
// the URL option send.receipt); otherwise they go out without receipts, except the
// last, which is sent persistent: through the messaging API a persistent send
// is the one that waits for a receipt, and as the broker confirms in order,
// that receipt covers every message before it (a stream keeps every message on
// disk whatever its persistent header says). With --window W every send is
// asynchronous (the context producer's SetAsync): up to W await their
// receipts at once (the URL option send.window), and the run ends when the
// last completion has run. With --bytes the messages are
// bytes messages, whose SEND frames carry a content-length, instead of text;
// either kind is a new message for each send.
// consume: a client-individual context reads the N messages from the
// subscription's options (x-stream-offset=first and prefetch-count on the
// queue name); its listener checks each body's size and acknowledges each
// message on its own. Timed from subscribing to the Nth message. With
// --auto-ack the context acknowledges automatically instead and the listener
// only checks each body.
//
// ping and rpc time round trips, one message in flight, in automatically
// acknowledged sessions with non-persistent sends. ping: one connection sends
// to the queue it consumes and waits for each message; rpc: a service
// connection answers each request of the queue to the temporary queue its
// reply-to names, which the requester's connection consumes. By default both
// sides wait in a synchronous Receive (the service on a thread of its own);
// with --listener the messages go to listeners instead: the service's answers
// from its listener, the requester's hands the reply to the thread that sent
// the request, which waits for it on a condition variable, as an application
// does.
//
// Logs in with the factory's defaults (guest and OSTREL_DEFAULT_PASSWORD, the
// private node's setting); the passcode is never on the command line. Only
// loopback hosts are accepted. Prints one JSON line and exits 0; on a failure
// a message on stderr and exit code 1; 3 when the watchdog ends a run that
// outlived its time limit.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <fmt/printf.h>

#include "bench/support/Broker.h"
#include "bench/support/CommandLine.h"
#include "bench/support/Options.h"
#include "bench/support/Results.h"
#include "bench/support/Timing.h"
#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/core/Log.h>

using namespace ostrel;
using bench::Clock;

namespace {

// A run the watchdog ends has outlived its own time limit by this much.
constexpr auto kWatchdogGrace = std::chrono::seconds(10);

struct TOptions : bench::TClientOptions {
    bool Bytes = false;
    bool AutoAck = false;
    bool Listener = false;
    std::string TlsDir;
    std::string Log;
};

// The log levels --log names.
const std::pair<const char*, TLogLevel> kLogLevels[] = {{"error", TLogLevel::Error},
                                                        {"warning", TLogLevel::Warning},
                                                        {"connection", TLogLevel::Connection},
                                                        {"frame", TLogLevel::Frame}};

// What the sink saw, counted so that the compiler cannot drop its work.
std::atomic<uint64_t> logRecords{0};
std::atomic<uint64_t> logOctets{0};

void InstallLogSink(const std::string& name) {
    if (name.empty()) return;
    for (const auto& [levelName, level] : kLogLevels)
        if (name == levelName) {
            SetLogSink(level, [](TLogLevel, std::string_view text) {
                logRecords.fetch_add(1, std::memory_order_relaxed);
                logOctets.fetch_add(text.size(), std::memory_order_relaxed);
            });
            return;
        }
    throw std::runtime_error("--log must be error, warning, connection or frame");
}

TOptions ParseOptions(int argc, char* argv[]) {
    TOptions o;
    bench::TCommandLine line(
        "bench_ostrel_client",
        "bench_ostrel_client publish|consume|ping|rpc --port P --destination /queue/NAME --count N --size B\n"
        "       [--host 127.0.0.1|::1|localhost] [--login NAME] [--stream] [--persistent] [--receipts]\n"
        "       [--prefetch P] [--timeout SECONDS] [--window W] [--bytes] [--auto-ack] [--tls-dir DIR] [--activemq]\n"
        "       [--log error|warning|connection|frame] [--warmup W] [--listener]\n"
        "The passcode is read from OSTREL_DEFAULT_PASSWORD (default: the private node's default).");
    bench::DeclareClientOptions(line, o, 64 << 20);
    line.Flag("--bytes", o.Bytes);
    line.Flag("--auto-ack", o.AutoAck);
    line.Flag("--listener", o.Listener);
    line.Text("--tls-dir", o.TlsDir);
    line.Text("--log", o.Log);
    line.Parse(argc, argv);
    if (o.Destination.size() <= bench::kQueuePrefix.size() || !o.Destination.starts_with(bench::kQueuePrefix) ||
        o.Destination.find_first_of("?&") != std::string::npos)
        line.Fail("--destination must be /queue/NAME");
    // The library waits for the receipt of every persistent send.
    if (o.Persistent && !o.Receipts)
        line.Fail("--persistent needs --receipts: persistent sends wait for their receipts");
    return o;
}

std::string BrokerURL(const TOptions& o) {
    // A broker busy with a long run may take a while to confirm a message;
    // the run's own time limit is the bound.
    std::string url = bench::StompURL(o.Host, o.Port, o.TimeoutSeconds * 1000);
    if (!o.TlsDir.empty())
        url = "stomp+ssl" + url.substr(url.find(':')) + "&tls.ca=" + o.TlsDir + "/ca.pem&tls.cert=" + o.TlsDir +
              "/client.pem&tls.key=" + o.TlsDir + "/client.key";
    // Non-persistent sends wait for their receipts only when the URL asks.
    if (o.Receipts && !o.Persistent && o.Window == 0) url += "&send.receipt=true";
    if (o.Window > 0) url += "&send.window=" + std::to_string(o.Window);
    return url;
}

// Counts the completions of asynchronous sends; any failure fails the run.
class TConfirmations final : public ICompletionListener {
public:
    explicit TConfirmations(int64_t expected) : arrivals_(expected) {}
    void OnCompletion(const IMessagePtr&) override { arrivals_.Arrive(); }
    void OnException(const IMessagePtr&, const EMQException& error) override {
        arrivals_.Fail(std::string("a send failed: ") + error.what());
    }
    bool Wait(Clock::time_point deadline) { return arrivals_.Wait(deadline); }
    int64_t Count() const { return arrivals_.Count(); }

private:
    bench::TArrivals arrivals_;
};

bench::TJobTime Publish(TKQConnectionFactory& factory, const TOptions& o, Clock::time_point deadline) {
    const IMQContextPtr context = factory.CreateContext();
    const auto queue = context->CreateQueue(o.Destination.substr(bench::kQueuePrefix.size()));
    const auto producer = context->CreateProducer();
    if (o.Stream) producer->SetStringProperty("x-queue-type", "stream");
    producer->SetDeliveryMode(o.Persistent ? TDeliveryMode::Persistent : TDeliveryMode::NonPersistent);
    const std::string body = bench::MakeBody(static_cast<size_t>(o.Size));

    // Either kind makes a new message of the body for each send, as an
    // application does: the send window holds each until its receipt.
    const TBytes bytes(body.begin(), body.end());
    const auto send = [&] {
        if (o.Bytes) {
            const auto message = context->CreateBytesMessage();
            message->SetBytes(bytes);
            producer->Send(queue, message);
        } else {
            producer->Send(queue, body);
        }
    };

    if (o.Window > 0) {
        const auto confirmations = std::make_shared<TConfirmations>(o.Count);
        producer->SetAsync(confirmations);
        const bench::TJobTimer timer;
        for (int64_t i = 0; i < o.Count; ++i) send();
        const bool complete = confirmations->Wait(deadline);
        const bench::TJobTime time = timer.Stop();
        context->Close();
        if (!complete)
            throw std::runtime_error(
                fmt::sprintf("time limit reached after %d of %d confirmations", confirmations->Count(), o.Count));
        return time;
    }
    const bench::TJobTimer timer;
    for (int64_t i = 1; i < o.Count; ++i) send();
    // The last one waits for the broker's receipt in either mode.
    producer->SetDeliveryMode(TDeliveryMode::Persistent);
    send();
    const bench::TJobTime time = timer.Stop();
    context->Close();
    return time;
}

// Checks every message and acknowledges it unless the session does; runs on
// the connection's receive thread.
class TAckingListener final : public IMessageListener {
public:
    TAckingListener(int64_t expected, int64_t size, bool acknowledge)
        : arrivals_(expected), size_(static_cast<size_t>(size)), acknowledge_(acknowledge) {}

    void OnMessage(const IMessagePtr& message) override {
        if (arrivals_.Finished()) return;
        size_t length = 0;
        if (const auto text = std::dynamic_pointer_cast<ITextMessage>(message))
            length = text->GetText().size();
        else if (const auto bytes = std::dynamic_pointer_cast<IBytesMessage>(message))
            length = bytes->GetBytes().size();
        else
            return arrivals_.Fail("a message that is neither text nor bytes arrived");
        if (length != size_) return arrivals_.Fail(fmt::sprintf("message of %d bytes, expected %d", length, size_));
        if (acknowledge_) message->Acknowledge();
        arrivals_.Arrive();
    }

    // True once all arrived, false when the time ran out; raises what went
    // wrong on the way.
    bool Wait(Clock::time_point deadline) { return arrivals_.Wait(deadline); }
    Clock::time_point Done() const { return arrivals_.Done(); }
    double DoneCpu() const { return arrivals_.DoneCpu(); }
    int64_t Received() const { return arrivals_.Count(); }

private:
    bench::TArrivals arrivals_;
    const size_t size_;
    const bool acknowledge_;
};

bench::TJobTime Consume(TKQConnectionFactory& factory, const TOptions& o, Clock::time_point deadline) {
    const IMQContextPtr context = factory.CreateContext(o.AutoAck ? TAcknowledgementMode::AutoAcknowledge
                                                                  : TAcknowledgementMode::ClientIndividualAcknowledge);
    std::string name =
        o.Destination.substr(bench::kQueuePrefix.size()) + "?prefetch-count=" + std::to_string(o.Prefetch);
    // ActiveMQ ignores "prefetch-count" and takes its own option.
    if (o.ActiveMQ) name += std::string("&") + bench::PrefetchHeader(o) + "=" + std::to_string(o.Prefetch);
    if (o.Stream) name += "&x-queue-type=stream&x-stream-offset=first";
    const auto queue = context->CreateQueue(name);
    context->Start();  // connects, so that the time below starts at SUBSCRIBE

    const auto listener = std::make_shared<TAckingListener>(o.Count, o.Size, !o.AutoAck);
    const bench::TJobTimer timer;
    const auto consumer = context->CreateConsumer(queue);
    consumer->SetMessageListener(listener);
    const bool complete = listener->Wait(deadline);
    context->Close();
    if (!complete)
        throw std::runtime_error(
            fmt::sprintf("time limit reached after %d of %d messages", listener->Received(), o.Count));
    return timer.Until(listener->Done(), listener->DoneCpu());
}

// Hands each message its listener gets to the thread waiting in Take.
class THandOver final : public IMessageListener {
public:
    void OnMessage(const IMessagePtr& message) override {
        {
            std::lock_guard lock(mutex_);
            message_ = message;
        }
        arrived_.notify_one();
    }
    // The next message, nullptr when none came by the deadline.
    IMessagePtr Take(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_until(lock, deadline, [&] { return message_ != nullptr; })) return nullptr;
        return std::exchange(message_, nullptr);
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    IMessagePtr message_;
};

// The side of a round trip that waits: a synchronous Receive or a listener's hand-over.
class TWaiter {
public:
    TWaiter(const IMessageConsumerPtr& consumer, bool listener) : consumer_(consumer) {
        if (listener) {
            handOver_ = std::make_shared<THandOver>();
            consumer->SetMessageListener(handOver_);
        }
    }
    IMessagePtr Next(Clock::time_point deadline) {
        if (handOver_) return handOver_->Take(deadline);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return left > 0 ? consumer_->Receive(static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX))) : nullptr;
    }

private:
    IMessageConsumerPtr consumer_;
    std::shared_ptr<THandOver> handOver_;
};

void CheckSize(const IMessagePtr& message, const TOptions& o) {
    const auto text = std::dynamic_pointer_cast<ITextMessage>(message);
    if (!text) throw std::runtime_error("a message that is not text arrived");
    if (text->GetText().size() != static_cast<size_t>(o.Size))
        throw std::runtime_error(fmt::sprintf("message of %d bytes, expected %d", text->GetText().size(), o.Size));
}

// Warm-up and measured round trips: each sends the request and waits for its answer.
double RoundTrips(const TOptions& o, Clock::time_point deadline, bench::TLatencies& latencies,
                  const std::function<void()>& send, TWaiter& answers) {
    Clock::time_point start;
    for (int64_t i = 0; i < o.Warmup + o.Count; ++i) {
        if (i == o.Warmup) start = Clock::now();
        const auto t0 = Clock::now();
        send();
        const IMessagePtr answer = answers.Next(deadline);
        if (!answer) throw std::runtime_error(fmt::sprintf("time limit reached after %d round trips", i));
        const auto t1 = Clock::now();
        CheckSize(answer, o);
        if (i >= o.Warmup) latencies.Add(t1 - t0);
    }
    return bench::Seconds(Clock::now() - start);
}

IConnectionPtr StartedConnection(TKQConnectionFactory& factory) {
    const IConnectionPtr connection = factory.CreateConnection();
    connection->Start();
    return connection;
}

double Ping(TKQConnectionFactory& factory, const TOptions& o, Clock::time_point deadline,
            bench::TLatencies& latencies) {
    const IConnectionPtr connection = StartedConnection(factory);
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto queue = session->CreateQueue(o.Destination.substr(bench::kQueuePrefix.size()));
    TWaiter messages(session->CreateConsumer(queue), o.Listener);
    const auto producer = session->CreateProducer(queue);
    producer->SetDeliveryMode(TDeliveryMode::NonPersistent);
    const auto message = session->CreateTextMessage(bench::MakeBody(static_cast<size_t>(o.Size)));
    const double seconds = RoundTrips(o, deadline, latencies, [&] { producer->Send(message); }, messages);
    connection->Close();
    return seconds;
}

// Answers each request to its reply-to with a text message of the same body.
class TService final : public IMessageListener {
public:
    explicit TService(const ISessionPtr& session) : session_(session), replies_(session->CreateProducer(nullptr)) {
        replies_->SetDeliveryMode(TDeliveryMode::NonPersistent);
    }
    void OnMessage(const IMessagePtr& request) override {
        try {
            const auto text = std::dynamic_pointer_cast<ITextMessage>(request);
            if (!text || !request->GetJMSReplyTo()) throw std::runtime_error("a request without text or reply-to");
            replies_->Send(request->GetJMSReplyTo(), session_->CreateTextMessage(text->GetText()));
            answered_.fetch_add(1);
        } catch (const std::exception& e) {
            std::lock_guard lock(mutex_);
            if (failure_.empty()) failure_ = e.what();
        }
    }
    int64_t Answered() const { return answered_.load(); }
    std::string Failure() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }

private:
    ISessionPtr session_;
    IMessageProducerPtr replies_;
    std::atomic<int64_t> answered_{0};
    mutable std::mutex mutex_;
    std::string failure_;
};

double Rpc(TKQConnectionFactory& factory, const TOptions& o, Clock::time_point deadline,
           bench::TLatencies& latencies) {
    const IConnectionPtr serviceConnection = StartedConnection(factory);
    const ISessionPtr serviceSession = serviceConnection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto requests = serviceSession->CreateQueue(o.Destination.substr(bench::kQueuePrefix.size()));
    const IMessageConsumerPtr serviceConsumer = serviceSession->CreateConsumer(requests);
    const auto service = std::make_shared<TService>(serviceSession);
    std::atomic<bool> stop{false};
    std::thread serving;
    if (o.Listener) {
        serviceConsumer->SetMessageListener(service);
    } else {
        serving = std::thread([&] {
            while (!stop.load() && Clock::now() < deadline)
                if (const IMessagePtr request = serviceConsumer->Receive(100)) service->OnMessage(request);
        });
    }
    double seconds = 0;
    try {
        const IConnectionPtr connection = StartedConnection(factory);
        const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        const auto replyQueue = session->CreateTemporaryQueue();
        TWaiter replies(session->CreateConsumer(replyQueue), o.Listener);
        const auto producer = session->CreateProducer(requests);
        producer->SetDeliveryMode(TDeliveryMode::NonPersistent);
        const auto request = session->CreateTextMessage(bench::MakeBody(static_cast<size_t>(o.Size)));
        request->SetJMSReplyTo(replyQueue);
        seconds = RoundTrips(o, deadline, latencies, [&] { producer->Send(request); }, replies);
        connection->Close();
    } catch (...) {
        stop.store(true);
        if (serving.joinable()) serving.join();
        const std::string failure = service->Failure();
        if (!failure.empty()) throw std::runtime_error("the service failed: " + failure);
        throw;
    }
    stop.store(true);
    if (serving.joinable()) serving.join();
    serviceConnection->Close();
    if (const std::string failure = service->Failure(); !failure.empty())
        throw std::runtime_error("the service failed: " + failure);
    return seconds;
}

}  // namespace

int main(int argc, char* argv[]) {
    const TOptions o = ParseOptions(argc, argv);
    if (!bench::IsLoopbackHost(o.Host)) {
        std::fprintf(stderr, "bench_ostrel_client: %s is not a loopback address\n", o.Host.c_str());
        return 2;
    }
    // Whatever hangs, the run ends by itself.
    std::thread([limit = std::chrono::seconds(o.TimeoutSeconds) + kWatchdogGrace, job = o.Job] {
        std::this_thread::sleep_for(limit);
        std::fprintf(stderr, "bench_ostrel_client %s: killed by the watchdog after %lld s\n", job.c_str(),
                     static_cast<long long>(limit.count()));
        std::_Exit(3);
    }).detach();

    return bench::RunReportingFailure("bench_ostrel_client " + o.Job, [&] {
        InstallLogSink(o.Log);
        const auto deadline = Clock::now() + std::chrono::seconds(o.TimeoutSeconds);
        TKQConnectionFactory factory;
        factory.SetBrokerURL(BrokerURL(o));
        factory.SetUserName(o.Login);
        if (o.Job == "ping" || o.Job == "rpc") {
            bench::TLatencies latencies(o.Count);
            const double seconds =
                o.Job == "ping" ? Ping(factory, o, deadline, latencies) : Rpc(factory, o, deadline, latencies);
            bench::PrintLatencyResult(o.Listener ? "ostrel-listener" : "ostrel", o, seconds, latencies);
            return;
        }
        const bench::TJobTime time =
            o.Job == "publish" ? Publish(factory, o, deadline) : Consume(factory, o, deadline);
        bench::PrintJobResult("ostrel", o, time);
        ClearLogSink();
        if (!o.Log.empty())
            std::fprintf(stderr, "log: %llu records, %llu octets\n", static_cast<unsigned long long>(logRecords.load()),
                         static_cast<unsigned long long>(logOctets.load()));
    });
}
