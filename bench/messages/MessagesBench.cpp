// bench_messages: end-to-end throughput of messages through the RabbitMQ
// transport against a private RabbitMQ node, read against the raw-socket
// ceiling (bench_raw_ceiling) measured in the same run.
//
//   bench_messages --port P [--count N] [--size B] [--repeats R]
//                  [--prefetch P] [--timeout S] [--ceiling PATH|none]
//
// Each repeat:
//   1. send: N text messages, each with three properties, through
//      TransmitMessage to a fresh queue; the last one is persistent, so it
//      waits for its RECEIPT, which the broker gives once it has taken every
//      message before it;
//   2. receive: a second connection subscribes (client-individual, prefetch
//      P); its receive thread turns every MESSAGE frame into a text message
//      (HandleMessageFrame), whose handler checks the text and calls
//      Acknowledge; timed from SUBSCRIBE to the Nth message.
// Two ceilings run in the same repeat, each on its own fresh queue:
//   - "same frames": a raw-socket loop in this program that writes exactly
//     the SEND frames TransmitMessage writes (three properties included),
//     encoded once and written in large batches, then reads them back with a
//     zero-copy scanner and answers each read with one write of ACKs. The
//     broker does the same work per message for it as for the library, so
//     this is the ceiling the shares are taken against;
//   - bench_raw_ceiling, the team's ceiling program, whose frames carry no
//     properties (reported for reference; the broker handles those faster).
// Prints one JSON line with the medians and the shares. Connects to 127.0.0.1 only; every wait is bounded by --timeout.
// The passcode comes from OSTREL_DEFAULT_PASSWORD (default "lapis").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/ceiling/StompScan.h"
#include "bench/support/Broker.h"
#include "bench/support/Ceiling.h"
#include "bench/support/CommandLine.h"
#include "bench/support/Options.h"
#include "bench/support/Results.h"
#include "bench/support/Timing.h"
#include <ostrel/messaging/KQMQTransportRabbitMQ.h>
#include <ostrel/messaging/KQTextMessage.h>
#include <ostrel/wire/KQURI.h>

namespace {

using namespace ostrel;
using bench::Clock;

using TOptions = bench::TRepeatedRunOptions;

std::shared_ptr<TKQMQTransportRabbitMQ> Connected(const TOptions& o) {
    auto transport = std::make_shared<TKQMQTransportRabbitMQ>();
    transport->SetLogin("guest");
    transport->SetPasscode(bench::Passcode());
    // The confirming receipt comes once the broker has taken every message.
    const std::string url = bench::StompURL(bench::kLoopbackHost, o.Port, o.TimeoutSeconds * 1000);
    transport->SetURI(CreateURI(url, DefaultStompPort));
    transport->Connect();
    return transport;
}

// Sends N text messages with three properties; returns messages/s.
double SendAll(const TOptions& o, const std::string& queue, Clock::time_point deadline) {
    auto transport = Connected(o);
    const std::string body = bench::MakeBody(static_cast<size_t>(o.Size));
    const auto start = Clock::now();
    for (long i = 0; i < o.Count; ++i) {
        if ((i & 1023) == 0 && Clock::now() > deadline) throw std::runtime_error("time limit reached while sending");
        auto message = std::make_shared<TKQTextMessage>(std::weak_ptr<TKQStompClient>());
        message->SetStringProperty("x-account", "account-42");
        message->SetStringProperty("x-kind", "deposit");
        message->SetIntProperty("x-sequence", static_cast<int32_t>(i));
        message->SetText(body);
        if (i + 1 == o.Count) message->SetJMSDeliveryMode(TDeliveryMode::Persistent);
        transport->TransmitMessage(message, queue, -1);
    }
    const double seconds = bench::Seconds(Clock::now() - start);
    transport->Disconnect();
    return static_cast<double>(o.Count) / seconds;
}

// Reads N messages back on the receive thread, acknowledging each; returns messages/s.
double ReceiveAll(const TOptions& o, const std::string& queue, Clock::time_point deadline) {
    auto transport = Connected(o);
    bench::TArrivals arrivals(o.Count);
    std::atomic<long> bad{0};
    transport->SetMessageHandler([&](const IMessagePtr& message) {
        auto text = std::dynamic_pointer_cast<ITextMessage>(message);
        if (!text || text->GetText().size() != static_cast<size_t>(o.Size) ||
            message->GetStringProperty("x-kind") != "deposit")
            bad.fetch_add(1);
        message->Acknowledge();
        arrivals.Arrive();
    });
    IStompCommAdapter& adapter = *transport->GetCommAdapter();
    adapter.SetDispatchOnReceiveThread(true);
    const auto start = Clock::now();
    adapter.StartReceiveThread();
    transport->Subscribe(queue + "?prefetch-count=" + std::to_string(o.Prefetch), 2, "0", "", false);
    if (!arrivals.Wait(deadline))
        throw std::runtime_error("time limit reached after " + std::to_string(arrivals.Count()) + " messages");
    const double seconds = bench::Seconds(Clock::now() - start);
    transport->Disconnect();
    if (bad.load() != 0) throw std::runtime_error("messages with a wrong kind, text or property arrived");
    return static_cast<double>(o.Count) / seconds;
}

// A blocking loopback socket: just what the same-frames loop needs.
class TRawWire {
public:
    TRawWire(int port, Clock::time_point deadline) : deadline_(deadline) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        const int one = 1;
        const int buffer = 4 << 20;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            throw std::runtime_error("raw connect failed");
        }
    }
    ~TRawWire() { ::close(fd_); }
    TRawWire(const TRawWire&) = delete;
    TRawWire& operator=(const TRawWire&) = delete;

    void WriteAll(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("raw send failed");
            data.remove_prefix(static_cast<size_t>(n));
        }
    }

    // Frames already in the buffer; the views stay valid until Consume or Read.
    bool Buffered(ceiling::ScannedFrame& frame) {
        const size_t used = ceiling::ScanFrame(std::string_view(in_).substr(offset_), frame);
        if (used == 0 || frame.command.empty()) {
            offset_ += used;
            return false;
        }
        offset_ += used;
        return true;
    }

    // Drops what was scanned and appends what arrives.
    void Read() {
        in_.erase(0, offset_);
        offset_ = 0;
        for (;;) {
            if (Clock::now() > deadline_) throw std::runtime_error("time limit reached in the raw loop");
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) continue;
            char chunk[1 << 16];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) throw std::runtime_error("the broker closed the raw connection");
            in_.append(chunk, static_cast<size_t>(n));
            return;
        }
    }

    // Reads until a frame of this command, skipping others; an ERROR raises.
    void Await(std::string_view command) {
        ceiling::ScannedFrame frame;
        for (;;) {
            while (Buffered(frame)) {
                if (frame.command == "ERROR") throw std::runtime_error("ERROR from the broker in the raw loop");
                if (frame.command == command) return;
            }
            Read();
        }
    }

private:
    Clock::time_point deadline_;
    int fd_ = -1;
    std::string in_;
    size_t offset_ = 0;
};

void RawConnect(TRawWire& wire) {
    wire.WriteAll("CONNECT\naccept-version:1.2\nlogin:guest\npasscode:" + bench::Passcode() + "\n\n" +
                  std::string(1, '\0'));
    wire.Await("CONNECTED");
}

void RawDisconnect(TRawWire& wire) {
    wire.WriteAll("DISCONNECT\nreceipt:bye\n\n" + std::string(1, '\0'));
    wire.Await("RECEIPT");
}

// The SEND frame TransmitMessage writes for message i of SendAll.
std::string SameSendFrame(const std::string& queue, const std::string& body, long i, bool last) {
    std::string frame = "SEND\ndestination:" + queue + "\n";
    if (last) frame += "persistent:true\n";
    frame += "x-account:account-42\nx-kind:deposit\nx-sequence:" + std::to_string(i) + "\n";
    frame += "content-type:text/plain\n";
    if (last) frame += "receipt:last\n";
    frame += "\n" + body + std::string(1, '\0');
    return frame;
}

double RawSameFramesPublish(const TOptions& o, const std::string& queue, Clock::time_point deadline) {
    TRawWire wire(o.Port, deadline);
    RawConnect(wire);
    const std::string body = bench::MakeBody(static_cast<size_t>(o.Size));
    std::vector<std::string> frames;
    frames.reserve(static_cast<size_t>(o.Count));
    for (long i = 0; i < o.Count; ++i) frames.push_back(SameSendFrame(queue, body, i, i + 1 == o.Count));
    const auto start = Clock::now();
    std::string batch;
    for (const std::string& frame : frames) {
        batch += frame;
        if (batch.size() >= (256u << 10)) {
            wire.WriteAll(batch);
            batch.clear();
        }
    }
    wire.WriteAll(batch);
    wire.Await("RECEIPT");
    const double seconds = bench::Seconds(Clock::now() - start);
    RawDisconnect(wire);
    return static_cast<double>(o.Count) / seconds;
}

double RawSameFramesConsume(const TOptions& o, const std::string& queue, Clock::time_point deadline) {
    TRawWire wire(o.Port, deadline);
    RawConnect(wire);
    const auto start = Clock::now();
    wire.WriteAll("SUBSCRIBE\ndestination:" + queue + "\nid:0\nack:client-individual\nprefetch-count:" +
                  std::to_string(o.Prefetch) + "\n\n" + std::string(1, '\0'));
    long received = 0;
    std::string acks;
    ceiling::ScannedFrame frame;
    while (received < o.Count) {
        while (wire.Buffered(frame)) {
            if (frame.command == "ERROR") throw std::runtime_error("ERROR from the broker in the raw loop");
            if (frame.command != "MESSAGE") continue;
            if (frame.body.size() != static_cast<size_t>(o.Size)) throw std::runtime_error("raw: wrong body size");
            ++received;
            acks += "ACK\nid:";
            acks += frame.Header("ack");
            acks += "\n\n";
            acks += '\0';
        }
        if (!acks.empty()) {
            wire.WriteAll(acks);
            acks.clear();
        }
        if (received < o.Count) wire.Read();
    }
    const double seconds = bench::Seconds(Clock::now() - start);
    RawDisconnect(wire);
    return static_cast<double>(o.Count) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const TOptions o = bench::ParseRepeatedRunOptions("bench_messages", argc, argv);
    return bench::RunReportingFailure("bench_messages", [&] {
        const auto deadline = Clock::now() + std::chrono::seconds(o.TimeoutSeconds);
        const bench::TCeilingRun ceiling = bench::CeilingRun(bench::FindCeiling(o.Ceiling), o);

        std::vector<double> sendRates, receiveRates, samePublish, sameConsume, ceilingPublish, ceilingConsume;
        auto runLibrary = [&] {
            const std::string queue = bench::FreshQueue("bench-messages");
            sendRates.push_back(SendAll(o, queue, deadline));
            receiveRates.push_back(ReceiveAll(o, queue, deadline));
        };
        auto runSameFrames = [&] {
            const std::string queue = bench::FreshQueue("bench-same-frames");
            samePublish.push_back(RawSameFramesPublish(o, queue, deadline));
            sameConsume.push_back(RawSameFramesConsume(o, queue, deadline));
        };
        auto runCeiling = [&] {
            if (ceiling.Path.empty()) return;
            const std::string queue = bench::FreshQueue("bench-ceiling");
            ceilingPublish.push_back(bench::RunCeiling(ceiling, "publish", queue));
            ceilingConsume.push_back(bench::RunCeiling(ceiling, "consume", queue));
        };
        for (int r = 0; r < o.Repeats; ++r) {
            // The order rotates, so that no one always meets a warmer broker.
            switch (r % 3) {
                case 0:
                    runLibrary();
                    runSameFrames();
                    runCeiling();
                    break;
                case 1:
                    runSameFrames();
                    runCeiling();
                    runLibrary();
                    break;
                default:
                    runCeiling();
                    runLibrary();
                    runSameFrames();
                    break;
            }
        }
        const double send = bench::Median(sendRates), receive = bench::Median(receiveRates);
        const double samePub = bench::Median(samePublish), sameCon = bench::Median(sameConsume);
        bench::TJsonLine line = bench::RunResult("ostrel-messages", o);
        line.Int("repeats", o.Repeats)
            .Fixed("send_msgs_per_s", send, 1)
            .Fixed("receive_ack_each_msgs_per_s", receive, 1)
            .Fixed("same_frames_publish_msgs_per_s", samePub, 1)
            .Fixed("same_frames_consume_msgs_per_s", sameCon, 1)
            .Fixed("send_share", send / samePub, 3)
            .Fixed("receive_share", receive / sameCon, 3);
        if (!ceiling.Path.empty())
            line.Fixed("ceiling_publish_msgs_per_s", bench::Median(ceilingPublish), 1)
                .Fixed("ceiling_consume_msgs_per_s", bench::Median(ceilingConsume), 1);
        line.Print();
    });
}
