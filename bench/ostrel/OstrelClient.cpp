// bench_ostrel_client: the comparison's two stream jobs done with this
// library through its public messaging API, written the way an application
// would write them (a connection factory, one context per job, a producer, a
// consumer with a message listener), with the command line and the one-line
// JSON output of every client of bench/compare.py.
//
//   bench_ostrel_client publish --port P --destination /queue/NAME --count N --size B
//                               [--stream] [--persistent] [--receipts] [--timeout S] [--bytes]
//   bench_ostrel_client consume --port P --destination /queue/NAME --count N --size B
//                               [--stream] [--prefetch P] [--timeout S] [--bytes]
//
// publish: N text messages to the queue. With --persistent every message is
// persistent, and the library waits for the broker's receipt of each before
// the next (--receipts alone: the same for non-persistent messages, through
// the URL option send.receipt); otherwise they go out without receipts, except the
// last, which is sent persistent: through the messaging API a persistent send
// is the one that waits for a receipt, and as the broker confirms in order,
// that receipt covers every message before it (a stream keeps every message on
// disk whatever its persistent header says). With --bytes the messages are
// bytes messages, whose SEND frames carry a content-length, instead of text.
// consume: a client-individual context reads the N messages from the
// subscription's options (x-stream-offset=first and prefetch-count on the
// queue name); its listener checks each body's size and acknowledges each
// message on its own. Timed from subscribing to the Nth message.
//
// Logs in with the factory's defaults (guest and OSTREL_DEFAULT_PASSWORD, the
// private node's setting); the passcode is never on the command line. Only
// loopback hosts are accepted. Prints one JSON line and exits 0; on a failure
// a message on stderr and exit code 1; 3 when the watchdog ends a run that
// outlived its time limit.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/printf.h>

#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/core/Convert.h>

using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kQueuePrefix = "/queue/";
// A run the watchdog ends has outlived its own time limit by this much.
constexpr auto kWatchdogGrace = std::chrono::seconds(10);

struct TOptions {
    std::string Job;
    std::string Host = "127.0.0.1";
    int64_t Port = 0;
    std::string Destination;
    std::string Login = "guest";
    int64_t Count = 0;
    int64_t Size = -1;
    int64_t Prefetch = 100;
    int64_t TimeoutSeconds = 120;
    bool Stream = false;
    bool Persistent = false;
    bool Receipts = false;
    bool Bytes = false;
};

[[noreturn]] void Usage(const std::string& why) {
    std::fprintf(stderr,
                 "bench_ostrel_client: %s\n"
                 "usage: bench_ostrel_client publish|consume --port P --destination /queue/NAME --count N --size B\n"
                 "       [--host 127.0.0.1|::1|localhost] [--login NAME] [--stream] [--persistent] [--receipts]\n"
                 "       [--prefetch P] [--timeout SECONDS] [--bytes]\n"
                 "The passcode is read from OSTREL_DEFAULT_PASSWORD (default: the private node's default).\n",
                 why.c_str());
    std::exit(2);
}

TOptions ParseOptions(int argc, char* argv[]) {
    TOptions o;
    // The job may come anywhere, so that a command with options can be given a job.
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "publish" || name == "consume") {
            if (!o.Job.empty()) Usage("more than one job given");
            o.Job = name;
            continue;
        }
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) Usage(name + " needs a value");
            return argv[++i];
        };
        const auto number = [&](int64_t min, int64_t max) {
            const auto parsed = TryStrToInt64(value());
            if (!parsed || *parsed < min || *parsed > max)
                Usage(name + " needs a whole number from " + std::to_string(min) + " to " + std::to_string(max));
            return *parsed;
        };
        if (name == "--host") o.Host = value();
        else if (name == "--port") o.Port = number(1, 65535);
        else if (name == "--destination") o.Destination = value();
        else if (name == "--login") o.Login = value();
        else if (name == "--count") o.Count = number(1, 1000000000);
        else if (name == "--size") o.Size = number(0, 64 << 20);
        else if (name == "--prefetch") o.Prefetch = number(1, 65535);
        else if (name == "--timeout") o.TimeoutSeconds = number(1, 86400);
        else if (name == "--stream") o.Stream = true;
        else if (name == "--persistent") o.Persistent = true;
        else if (name == "--receipts") o.Receipts = true;
        else if (name == "--bytes") o.Bytes = true;
        else Usage("unknown option '" + name + "'");
    }
    if (o.Job.empty()) Usage("no job given");
    if (o.Port == 0) Usage("--port is required");
    if (o.Destination.size() <= kQueuePrefix.size() || !o.Destination.starts_with(kQueuePrefix) ||
        o.Destination.find_first_of("?&") != std::string::npos)
        Usage("--destination must be /queue/NAME");
    if (o.Count == 0) Usage("--count is required");
    if (o.Size < 0) Usage("--size is required");
    // The library waits for the receipt of every persistent send.
    if (o.Persistent && !o.Receipts) Usage("--persistent needs --receipts: persistent sends wait for their receipts");
    return o;
}

// Benchmarks talk to the private node on this machine and nowhere else: every
// address the host name resolves to must be a loopback address.
bool IsLoopbackHost(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
    bool loopback = found != nullptr;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            loopback = loopback && (ntohl(in->sin_addr.s_addr) >> 24) == 127;
        } else if (ai->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            loopback = loopback && IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
        } else {
            loopback = false;
        }
    }
    freeaddrinfo(found);
    return loopback;
}

std::string BrokerURL(const TOptions& o) {
    const std::string host = o.Host.find(':') != std::string::npos ? "[" + o.Host + "]" : o.Host;
    // A broker busy with a long run may take a while to confirm a message;
    // the run's own time limit is the bound.
    std::string url = fmt::sprintf("stomp://%s:%d?send.receipt.timeout=%d", host, o.Port, o.TimeoutSeconds * 1000);
    // Non-persistent sends wait for their receipts only when the URL asks.
    if (o.Receipts && !o.Persistent) url += "&send.receipt=true";
    return url;
}

// Printable text of the given size, the same as the other clients send.
std::string MakeBody(int64_t size) {
    std::string body(static_cast<size_t>(size), 'x');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    return body;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Publish(TKQConnectionFactory& factory, const TOptions& o) {
    const IMQContextPtr context = factory.CreateContext();
    const auto queue = context->CreateQueue(o.Destination.substr(kQueuePrefix.size()));
    const auto producer = context->CreateProducer();
    if (o.Stream) producer->SetStringProperty("x-queue-type", "stream");
    producer->SetDeliveryMode(o.Persistent ? TDeliveryMode::Persistent : TDeliveryMode::NonPersistent);
    const std::string body = MakeBody(o.Size);

    IMessagePtr bytes;
    if (o.Bytes) {
        const auto message = context->CreateBytesMessage();
        message->SetBytes(TBytes(body.begin(), body.end()));
        bytes = message;
    }
    const auto send = [&] {
        if (bytes)
            producer->Send(queue, bytes);
        else
            producer->Send(queue, body);
    };

    const auto start = Clock::now();
    for (int64_t i = 1; i < o.Count; ++i) send();
    // The last one waits for the broker's receipt in either mode.
    producer->SetDeliveryMode(TDeliveryMode::Persistent);
    send();
    const double seconds = Seconds(Clock::now() - start);
    context->Close();
    return seconds;
}

// Checks and acknowledges every message; runs on the connection's receive thread.
class TAckingListener final : public IMessageListener {
public:
    TAckingListener(int64_t expected, int64_t size) : expected_(expected), size_(static_cast<size_t>(size)) {}

    void OnMessage(const IMessagePtr& message) override {
        if (finished_) return;
        size_t length = 0;
        if (const auto text = std::dynamic_pointer_cast<ITextMessage>(message))
            length = text->GetText().size();
        else if (const auto bytes = std::dynamic_pointer_cast<IBytesMessage>(message))
            length = bytes->GetBytes().size();
        else
            return Fail("a message that is neither text nor bytes arrived");
        if (length != size_) return Fail(fmt::sprintf("message of %d bytes, expected %d", length, size_));
        message->Acknowledge();
        if (++received_ == expected_) Finish({});
    }

    // True once all arrived (with the moment the last one did), false when
    // the time ran out; raises what went wrong on the way.
    bool Wait(Clock::time_point deadline, Clock::time_point& done) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [&] { return finished_.load(); })) return false;
        if (!failure_.empty()) throw std::runtime_error(failure_);
        done = done_;
        return true;
    }
    int64_t Received() const { return received_; }

private:
    void Fail(const std::string& why) { Finish(why); }
    void Finish(const std::string& failure) {
        {
            std::lock_guard lock(mutex_);
            done_ = Clock::now();
            failure_ = failure;
            finished_ = true;
        }
        changed_.notify_all();
    }

    const int64_t expected_;
    const size_t size_;
    std::atomic<int64_t> received_{0};
    std::atomic<bool> finished_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    Clock::time_point done_;
    std::string failure_;
};

double Consume(TKQConnectionFactory& factory, const TOptions& o, Clock::time_point deadline) {
    const IMQContextPtr context = factory.CreateContext(TAcknowledgementMode::ClientIndividualAcknowledge);
    std::string name = o.Destination.substr(kQueuePrefix.size()) + "?prefetch-count=" + std::to_string(o.Prefetch);
    if (o.Stream) name += "&x-queue-type=stream&x-stream-offset=first";
    const auto queue = context->CreateQueue(name);
    context->Start();  // connects, so that the time below starts at SUBSCRIBE

    const auto listener = std::make_shared<TAckingListener>(o.Count, o.Size);
    const auto start = Clock::now();
    const auto consumer = context->CreateConsumer(queue);
    consumer->SetMessageListener(listener);
    Clock::time_point done;
    const bool complete = listener->Wait(deadline, done);
    context->Close();
    if (!complete)
        throw std::runtime_error(fmt::sprintf("time limit reached after %d of %d messages", listener->Received(),
                                              o.Count));
    return Seconds(done - start);
}

}  // namespace

int main(int argc, char* argv[]) {
    const TOptions o = ParseOptions(argc, argv);
    if (!IsLoopbackHost(o.Host)) {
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

    try {
        const auto deadline = Clock::now() + std::chrono::seconds(o.TimeoutSeconds);
        TKQConnectionFactory factory;
        factory.SetBrokerURL(BrokerURL(o));
        factory.SetUserName(o.Login);
        const double seconds = o.Job == "publish" ? Publish(factory, o) : Consume(factory, o, deadline);
        const double rate = seconds > 0 ? static_cast<double>(o.Count) / seconds : 0;
        std::printf(
            "{\"client\": \"ostrel\", \"job\": \"%s\", \"n\": %lld, \"size\": %lld, \"persistent\": %s, "
            "\"receipts\": %s, \"prefetch\": %lld, \"seconds\": %.6f, \"msgs_per_s\": %.1f}\n",
            o.Job.c_str(), static_cast<long long>(o.Count), static_cast<long long>(o.Size),
            o.Persistent ? "true" : "false", o.Receipts ? "true" : "false", static_cast<long long>(o.Prefetch),
            seconds, rate);
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_ostrel_client %s: %s\n", o.Job.c_str(), e.what());
        return 1;
    }
}
