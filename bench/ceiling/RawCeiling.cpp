// bench_raw_ceiling: the fastest a STOMP client can talk to the broker, so that
// every other client's figures have a ceiling to be read against. Plain POSIX
// sockets with TCP_NODELAY and big buffers, frames encoded once up front, one
// tight read loop over a scanner that copies nothing.
//
//   bench_raw_ceiling publish --port P --destination /queue/NAME --count N --size B
//                             [--stream] [--persistent] [--receipts] [--window W] [--timeout S]
//                             [--no-content-length]
// With --receipts every SEND asks for a receipt and waits for it; with
// --window W as well, up to W of them await their receipts at once.
//   bench_raw_ceiling consume --port P --destination /queue/NAME --count N --size B
//                             [--stream] [--prefetch P] [--timeout S]
//   bench_raw_ceiling ping|rpc --port P --destination /queue/NAME --count N --size B [--warmup W]
// ping: one connection sends to the queue it consumes, one message in flight;
// rpc: a service connection answers each request of the queue to the
// requester's temporary reply queue. Every message is acknowledged on its own
// (client-individual), the ACK going out in one write with the next frame.
// With --hand-over (plain TCP) the requester's answers are read on a thread of
// their own and handed to the sending thread through a condition variable, as
// a listener on a receive thread hands them over: the same round trip with
// that one wake-up more.
//
// The passcode comes from OSTREL_DEFAULT_PASSWORD (the private node's setting),
// never from the command line, where every process listing would show it.
// Prints one JSON line on success; on failure a message on stderr and exit code 1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/ceiling/StompScan.h"
#include "bench/support/Broker.h"
#include "bench/support/CommandLine.h"
#include "bench/support/Options.h"
#include "bench/support/Results.h"
#include "bench/support/Timing.h"

namespace {

namespace bench = ostrel::bench;
using bench::Clock;

constexpr int kSocketBuffer = 4 << 20;
constexpr size_t kReadChunk = 256 << 10;
constexpr size_t kWriteBatch = 256 << 10;

struct Options : bench::TClientOptions {
    bool contentLength = true;
    // Over TLS with the CA and client certificate of this folder (ca.pem,
    // client.pem, client.key); --host must be a name the broker's certificate holds.
    std::string TlsDir;
    // ping and rpc: the answers read on a thread of their own (see RoundTripsHandedOver).
    bool HandOver = false;
};

Options ParseOptions(int argc, char** argv) {
    Options o;
    bench::TCommandLine line(
        "bench_raw_ceiling",
        "bench_raw_ceiling publish|consume|ping|rpc --port P --destination /queue/NAME --count N --size B\n"
        "       [--warmup W] [--host 127.0.0.1|::1|localhost] [--login NAME] [--stream] [--persistent] [--receipts]\n"
        "       [--prefetch P] [--timeout SECONDS] [--window W] [--no-content-length] [--tls-dir DIR] [--activemq]\n"
        "       [--hand-over]\n"
        "The passcode is read from OSTREL_DEFAULT_PASSWORD (default: the private node's default).");
    bench::DeclareClientOptions(line, o, ceiling::kMaxFrameSize / 2);
    line.Flag("--no-content-length", o.contentLength, false);
    line.Text("--tls-dir", o.TlsDir);
    line.Flag("--hand-over", o.HandOver);
    line.Parse(argc, argv);
    if (o.Destination.empty()) line.Fail("--destination is required");
    return o;
}

class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One connection to the broker: a non-blocking socket driven by poll() so that
// every wait honours the run's deadline, an input buffer the scanner reads in
// place, and the last ERROR frame the broker sent, for the failure message.
class Wire {
public:
    Wire(const Options& o, Clock::time_point deadline) : deadline_(deadline) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        std::string service = std::to_string(o.Port);
        int rc = getaddrinfo(o.Host.c_str(), service.c_str(), &hints, &found);
        if (rc != 0) throw Failure("cannot resolve " + o.Host + ": " + gai_strerror(rc));
        std::string lastError = "no loopback address for " + o.Host;
        for (addrinfo* ai = found; ai && fd_ < 0; ai = ai->ai_next) {
            // Benchmarks talk to the private node on this machine and nowhere else.
            if (!bench::IsLoopbackAddress(ai->ai_addr)) continue;
            int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
            if (fd < 0) continue;
            // Buffer sizes must be set before connecting to take effect on the window.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
            int err = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
            if (err == EINPROGRESS) {
                // POLLOUT or POLLERR both end the attempt; SO_ERROR says which.
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
                pollfd p{fd, POLLOUT, 0};
                int rc = left > 0 ? ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000))) : 0;
                socklen_t len = sizeof err;
                if (rc <= 0)
                    err = ETIMEDOUT;
                else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = errno;
            }
            if (err == 0) {
                fd_ = fd;
            } else {
                lastError = std::string("cannot connect: ") + std::strerror(err);
                ::close(fd);
            }
        }
        freeaddrinfo(found);
        if (fd_ < 0) throw Failure(lastError);
        in_.resize(2 * kReadChunk);
        if (!o.TlsDir.empty()) StartTls(o);
    }
    ~Wire() {
        if (ssl_) SSL_free(ssl_);
        if (tls_) SSL_CTX_free(tls_);
        if (fd_ >= 0) ::close(fd_);
    }
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    // Writes everything; whatever the broker sends meanwhile is buffered, so
    // neither side can stall the other with full socket buffers.
    void WriteAll(const char* data, size_t size) {
        while (size > 0) {
            if (ssl_) {
                const int n = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
                if (n > 0) {
                    data += n;
                    size -= static_cast<size_t>(n);
                    continue;
                }
                const short events = Wait(TlsWant(n, "SSL_write") | POLLIN);
                if (events & POLLIN) Fill();
                continue;
            }
            ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
            if (n > 0) {
                data += n;
                size -= static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) Broken(std::string("send: ") + std::strerror(errno));
            // While another thread reads, this one only waits for room.
            short events = Wait(readsElsewhere_ ? POLLOUT : POLLOUT | POLLIN);
            if (!readsElsewhere_ && (events & POLLIN)) Fill();
        }
    }
    // From now on one thread reads (NextFrame) while another writes (plain
    // TCP only: the TLS engine is not for two threads at once).
    void ReadOnAnotherThread() {
        if (ssl_) throw Failure("--hand-over needs plain TCP");
        readsElsewhere_ = true;
    }
    void WriteAll(std::string_view data) { WriteAll(data.data(), data.size()); }

    // Next complete frame, reading from the socket as needed.
    ceiling::ScannedFrame NextFrame() {
        for (;;) {
            if (auto frame = BufferedFrame()) return *frame;
            if (end_ - begin_ > ceiling::kMaxFrameSize + 1024) throw Failure("frame too large");
            // Plain text the TLS engine holds already shows in no poll().
            if (!ssl_ || SSL_pending(ssl_) == 0) Wait(POLLIN);
            Fill();
        }
    }

    // Next frame already in the buffer, without reading: lets the consumer
    // answer a whole read's worth of messages with one write.
    std::optional<ceiling::ScannedFrame> BufferedFrame() {
        ceiling::ScannedFrame frame;
        while (begin_ < end_) {
            size_t used = ceiling::ScanFrame(Buffered(), frame);
            if (used == 0) break;
            begin_ += used;
            if (!frame.command.empty()) {
                if (frame.command == "ERROR") RaiseError(frame);
                return frame;
            }
        }
        return std::nullopt;
    }

    Clock::time_point Deadline() const { return deadline_; }
    void SetDeadline(Clock::time_point d) { deadline_ = d; }

private:
    std::string_view Buffered() const { return std::string_view(in_.data() + begin_, end_ - begin_); }

    short Wait(short events) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            if (left <= 0) throw Failure("time limit reached");
            pollfd p{fd_, events, 0};
            int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
            if (rc < 0 && errno != EINTR) throw Failure(std::string("poll: ") + std::strerror(errno));
            if (rc > 0) {
                if (p.revents & (POLLERR | POLLNVAL)) Broken("socket error");
                // POLLHUP with data still unread is reported by the next recv().
                return static_cast<short>(p.revents | ((p.revents & POLLHUP) ? POLLIN : 0));
            }
        }
    }

    // Moves what the scanner has not used to the front and makes room for one
    // more chunk, so a frame of any accepted size fits.
    void Fill() {
        if (begin_ == end_) begin_ = end_ = 0;
        if (in_.size() - end_ < kReadChunk) {
            if (begin_ > 0) {
                std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
                end_ -= begin_;
                begin_ = 0;
            }
            if (in_.size() - end_ < kReadChunk) in_.resize(end_ + 2 * kReadChunk);
        }
        if (ssl_) {
            const int n = SSL_read(ssl_, in_.data() + end_, static_cast<int>(std::min<size_t>(in_.size() - end_, 1 << 30)));
            if (n > 0) {
                end_ += static_cast<size_t>(n);
                return;
            }
            TlsWant(n, "SSL_read");
            return;
        }
        for (;;) {
            ssize_t n = ::recv(fd_, in_.data() + end_, in_.size() - end_, 0);
            if (n > 0) {
                end_ += static_cast<size_t>(n);
                return;
            }
            if (n == 0) Broken("the broker closed the connection");
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            Broken(std::string("recv: ") + std::strerror(errno));
        }
    }

    // The handshake, verifying the broker against the folder's CA and the host name.
    void StartTls(const Options& o) {
        tls_ = SSL_CTX_new(TLS_client_method());
        if (!tls_ || SSL_CTX_load_verify_locations(tls_, (o.TlsDir + "/ca.pem").c_str(), nullptr) != 1 ||
            SSL_CTX_use_certificate_chain_file(tls_, (o.TlsDir + "/client.pem").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls_, (o.TlsDir + "/client.key").c_str(), SSL_FILETYPE_PEM) != 1)
            throw Failure("TLS set-up failed: " + TlsError());
        SSL_CTX_set_verify(tls_, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_mode(tls_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        ssl_ = SSL_new(tls_);
        if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1 || SSL_set_tlsext_host_name(ssl_, o.Host.c_str()) != 1 ||
            SSL_set1_host(ssl_, o.Host.c_str()) != 1)
            throw Failure("TLS set-up failed: " + TlsError());
        for (;;) {
            const int rc = SSL_connect(ssl_);
            if (rc == 1) return;
            Wait(TlsWant(rc, "TLS handshake"));
        }
    }

    // After an SSL call that returned rc <= 0: the poll() events it waits
    // for, or it raises for a failure or the end of the stream.
    short TlsWant(int rc, const char* what) {
        switch (SSL_get_error(ssl_, rc)) {
            case SSL_ERROR_WANT_READ:
                return POLLIN;
            case SSL_ERROR_WANT_WRITE:
                return POLLOUT;
            case SSL_ERROR_ZERO_RETURN:
                Broken("the broker closed the connection");
            default:
                Broken(std::string(what) + " failed: " + TlsError());
        }
    }

    static std::string TlsError() {
        const unsigned long code = ERR_get_error();
        if (code == 0) return std::strerror(errno);
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        return text;
    }

    // A broken connection usually follows an ERROR frame; report that instead.
    [[noreturn]] void Broken(const std::string& what) {
        ceiling::ScannedFrame frame;
        while (begin_ < end_) {
            size_t used = 0;
            try {
                used = ceiling::ScanFrame(Buffered(), frame);
            } catch (const ceiling::ScanError&) {
                break;
            }
            if (used == 0) break;
            begin_ += used;
            if (frame.command == "ERROR") RaiseError(frame);
        }
        throw Failure(what);
    }

    [[noreturn]] static void RaiseError(const ceiling::ScannedFrame& frame) {
        std::string message = ceiling::UnescapeHeaderValue(frame.Header("message"));
        std::string body(frame.body.substr(0, 500));
        throw Failure("ERROR from the broker: " + message + (body.empty() ? "" : " | " + body));
    }

    int fd_ = -1;
    bool readsElsewhere_ = false;
    SSL_CTX* tls_ = nullptr;
    SSL* ssl_ = nullptr;
    Clock::time_point deadline_;
    std::vector<char> in_;
    size_t begin_ = 0;
    size_t end_ = 0;
};

void Connect(Wire& wire, const Options& o) {
    std::string frame =
        "CONNECT\naccept-version:1.2\nhost:/\nheart-beat:0,0\nlogin:" + ceiling::EscapeHeaderValue(o.Login) +
        "\npasscode:" + ceiling::EscapeHeaderValue(bench::Passcode()) + "\n\n";
    frame.push_back('\0');
    wire.WriteAll(frame);
    ceiling::ScannedFrame reply = wire.NextFrame();
    if (reply.command != "CONNECTED") throw Failure("expected CONNECTED, got " + std::string(reply.command));
}

// Reads until the RECEIPT for id; anything else but an ERROR is unexpected here.
void AwaitReceipt(Wire& wire, std::string_view id) {
    for (;;) {
        ceiling::ScannedFrame frame = wire.NextFrame();
        if (frame.command == "RECEIPT") {
            if (frame.Header("receipt-id") == id) return;
            throw Failure("RECEIPT for '" + std::string(frame.Header("receipt-id")) + "' while waiting for '" +
                          std::string(id) + "'");
        }
        if (frame.command != "MESSAGE") throw Failure("unexpected " + std::string(frame.command) + " frame");
    }
}

bench::TJobTime Publish(Wire& wire, const Options& o) {
    const std::string body = bench::MakeBody(static_cast<size_t>(o.Size));
    std::string head = "SEND\ndestination:" + ceiling::EscapeHeaderValue(o.Destination) + "\n";
    if (o.Stream) head += "x-queue-type:stream\n";
    if (o.Persistent) head += "persistent:true\n";
    head += "content-type:text/plain\n";
    // Without it the broker scans the body for its end, as for the library's text SENDs.
    if (o.contentLength) head += "content-length:" + std::to_string(body.size()) + "\n";
    std::string tail = "\n" + body;
    tail.push_back('\0');

    // Every frame that waits for its receipt is head + "receipt:<i>\n" + tail.
    std::string frame;
    frame.reserve(head.size() + 32 + tail.size());
    auto receiptFrame = [&](long long i) -> std::string_view {
        frame.assign(head);
        frame += "receipt:";
        frame += std::to_string(i);
        frame += '\n';
        frame += tail;
        return frame;
    };

    const bench::TJobTimer timer;
    if (o.Receipts && o.Window > 0) {
        // Up to Window frames await their receipts; the broker confirms in order.
        long long confirmed = 0;
        for (long long i = 0; i < o.Count; ++i) {
            if (i - confirmed >= o.Window) AwaitReceipt(wire, std::to_string(confirmed++));
            wire.WriteAll(receiptFrame(i));
        }
        while (confirmed < o.Count) AwaitReceipt(wire, std::to_string(confirmed++));
    } else if (o.Receipts) {
        for (long long i = 0; i < o.Count; ++i) {
            wire.WriteAll(receiptFrame(i));
            AwaitReceipt(wire, std::to_string(i));
        }
    } else {
        // All but the last frame are identical: write them in large batches.
        const std::string plain = head + tail;
        long long perBatch = std::max<long long>(1, static_cast<long long>(kWriteBatch / plain.size()));
        std::string batch;
        batch.reserve(static_cast<size_t>(perBatch) * plain.size());
        for (long long i = 0; i < perBatch; ++i) batch += plain;
        long long left = o.Count - 1;
        while (left > 0) {
            long long now = std::min(left, perBatch);
            wire.WriteAll(batch.data(), static_cast<size_t>(now) * plain.size());
            left -= now;
        }
        // The last one carries a receipt: the broker confirms in order, so its
        // RECEIPT means every message before it was accepted too.
        wire.WriteAll(receiptFrame(o.Count - 1));
        AwaitReceipt(wire, std::to_string(o.Count - 1));
    }
    return timer.Stop();
}

bench::TJobTime Consume(Wire& wire, const Options& o) {
    std::string subscribe = "SUBSCRIBE\nid:0\ndestination:" + ceiling::EscapeHeaderValue(o.Destination) +
                            "\nack:client-individual\n" + bench::PrefetchHeader(o) + ":" + std::to_string(o.Prefetch) + "\n";
    if (o.Stream) subscribe += "x-queue-type:stream\nx-stream-offset:first\n";
    subscribe += "\n";
    subscribe.push_back('\0');

    std::string acks;
    acks.reserve(64 << 10);
    long long received = 0;
    const bench::TJobTimer timer;
    wire.WriteAll(subscribe);
    bench::TJobTime time;
    auto take = [&](const ceiling::ScannedFrame& frame) {
        if (frame.command != "MESSAGE") throw Failure("unexpected " + std::string(frame.command) + " frame");
        if (frame.body.size() != static_cast<size_t>(o.Size))
            throw Failure("message of " + std::to_string(frame.body.size()) + " bytes, expected " +
                          std::to_string(o.Size));
        bool hasAck = false;
        std::string_view ack = frame.Header("ack", &hasAck);
        if (!hasAck) throw Failure("MESSAGE without an ack header");
        // The value goes back as it came: it is escaped the same way both ways.
        acks += "ACK\nid:";
        acks += ack;
        acks += "\n\n";
        acks.push_back('\0');
        if (++received == o.Count) time = timer.Stop();
    };
    while (received < o.Count) {
        take(wire.NextFrame());
        while (received < o.Count) {
            auto more = wire.BufferedFrame();
            if (!more) break;
            take(*more);
        }
        wire.WriteAll(acks);
        acks.clear();
    }
    return time;
}

void Disconnect(Wire& wire);

// The frames of the latency jobs.
std::string Frame(std::string text) {
    text.push_back('\0');
    return text;
}

std::string SendFrame(std::string_view destination, std::string_view replyTo, const std::string& body) {
    std::string head = "SEND\ndestination:" + ceiling::EscapeHeaderValue(destination) + "\n";
    if (!replyTo.empty()) head += "reply-to:" + ceiling::EscapeHeaderValue(replyTo) + "\n";
    return Frame(head + "content-type:text/plain\ncontent-length:" + std::to_string(body.size()) + "\n\n" + body);
}

// Subscribes with an ACK per message and waits until the broker confirms it.
void SubscribeIndividually(Wire& wire, const std::string& destination) {
    wire.WriteAll(Frame("SUBSCRIBE\nid:0\ndestination:" + ceiling::EscapeHeaderValue(destination) +
                        "\nack:client-individual\nprefetch-count:10\nreceipt:subscribed\n\n"));
    AwaitReceipt(wire, "subscribed");
}

// The next frame, which must be a MESSAGE of size octets; its ACK (when it
// has an ack header) is appended to acks.
ceiling::ScannedFrame TakeMessage(Wire& wire, const Options& o, std::string& acks) {
    ceiling::ScannedFrame frame = wire.NextFrame();
    if (frame.command != "MESSAGE") throw Failure("unexpected " + std::string(frame.command) + " frame");
    if (frame.body.size() != static_cast<size_t>(o.Size))
        throw Failure("message of " + std::to_string(frame.body.size()) + " bytes, expected " + std::to_string(o.Size));
    bool hasAck = false;
    const std::string_view ack = frame.Header("ack", &hasAck);
    if (hasAck) acks += Frame("ACK\nid:" + std::string(ack) + "\n\n");
    return frame;
}

// The round trips of ping and rpc: each writes the pending ACKs and request,
// then waits for the answer, whose ACK await appends to out; the warm-up's
// are not recorded.
double TimedRoundTrips(Wire& wire, const Options& o, const std::string& request, bench::TLatencies& latencies,
                       const std::function<void(std::string& out)>& await) {
    std::string out;
    Clock::time_point start;
    for (long long i = 0; i < o.Warmup + o.Count; ++i) {
        if (i == o.Warmup) start = Clock::now();
        out += request;
        const auto t0 = Clock::now();
        wire.WriteAll(out);
        out.clear();
        await(out);
        if (i >= o.Warmup) latencies.Add(Clock::now() - t0);
    }
    const double seconds = bench::Seconds(Clock::now() - start);
    if (!out.empty()) wire.WriteAll(out);
    return seconds;
}

// With --hand-over a thread of its own reads, as a listener on a receive
// thread: it hands each answer's ACK to the thread that sent the request,
// which waits on a condition variable and writes that ACK with the next
// request.
double RoundTrips(Wire& wire, const Options& o, const std::string& request, bench::TLatencies& latencies) {
    if (!o.HandOver)
        return TimedRoundTrips(wire, o, request, latencies, [&](std::string& out) { TakeMessage(wire, o, out); });
    wire.ReadOnAnotherThread();
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::string> answers;  // the ACKs of answers not yet taken, under mutex
    std::exception_ptr readFailure;
    std::thread reader([&] {
        try {
            for (long long i = 0; i < o.Warmup + o.Count; ++i) {
                std::string ack;
                TakeMessage(wire, o, ack);
                {
                    std::lock_guard lock(mutex);
                    answers.push_back(std::move(ack));
                }
                arrived.notify_one();
            }
        } catch (...) {
            std::lock_guard lock(mutex);
            readFailure = std::current_exception();
        }
        arrived.notify_one();
    });
    try {
        const double seconds = TimedRoundTrips(wire, o, request, latencies, [&](std::string& out) {
            std::unique_lock lock(mutex);
            arrived.wait(lock, [&] { return !answers.empty() || readFailure; });
            if (answers.empty()) std::rethrow_exception(readFailure);
            out += answers.front();
            answers.pop_front();
        });
        reader.join();
        return seconds;
    } catch (...) {
        // The reader ends at the run's deadline at the latest.
        reader.join();
        throw;
    }
}

double Ping(Wire& wire, const Options& o, bench::TLatencies& latencies) {
    SubscribeIndividually(wire, o.Destination);
    return RoundTrips(wire, o, SendFrame(o.Destination, {}, bench::MakeBody(static_cast<size_t>(o.Size))), latencies);
}

// Answers requests until it has answered count of them: the ACK of each and
// its reply, to the queue its reply-to names, in one write.
void Serve(Wire& wire, const Options& o, long long count) {
    std::string out;
    for (long long i = 0; i < count; ++i) {
        const ceiling::ScannedFrame request = TakeMessage(wire, o, out);
        bool hasReplyTo = false;
        const std::string replyTo = ceiling::UnescapeHeaderValue(request.Header("reply-to", &hasReplyTo));
        if (!hasReplyTo) throw Failure("a request without reply-to");
        out += SendFrame(replyTo, {}, std::string(request.body));
        wire.WriteAll(out);
        out.clear();
    }
}

double Rpc(Wire& requester, const Options& o, bench::TLatencies& latencies, Clock::time_point deadline) {
    Wire service(o, deadline);
    Connect(service, o);
    SubscribeIndividually(service, o.Destination);
    std::exception_ptr serviceFailure;
    std::thread serving([&] {
        try {
            Serve(service, o, o.Warmup + o.Count);
        } catch (...) {
            serviceFailure = std::current_exception();
        }
    });
    double seconds = 0;
    try {
        seconds = RoundTrips(requester, o,
                             SendFrame(o.Destination, "/temp-queue/replies", bench::MakeBody(static_cast<size_t>(o.Size))),
                             latencies);
    } catch (...) {
        // The service waits for requests until the deadline.
        serving.join();
        if (serviceFailure) std::rethrow_exception(serviceFailure);
        throw;
    }
    serving.join();
    if (serviceFailure) std::rethrow_exception(serviceFailure);
    Disconnect(service);
    return seconds;
}

void Disconnect(Wire& wire) {
    std::string frame = "DISCONNECT\nreceipt:bye\n\n";
    frame.push_back('\0');
    // A slow goodbye must not turn a good measurement into a failure.
    wire.SetDeadline(std::min(wire.Deadline(), Clock::now() + std::chrono::seconds(5)));
    try {
        wire.WriteAll(frame);
        AwaitReceipt(wire, "bye");
    } catch (const Failure&) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = ParseOptions(argc, argv);
    return bench::RunReportingFailure("bench_raw_ceiling " + o.Job, [&] {
        const auto deadline = Clock::now() + std::chrono::seconds(o.TimeoutSeconds);
        Wire wire(o, deadline);
        Connect(wire, o);
        if (o.Job == "ping" || o.Job == "rpc") {
            bench::TLatencies latencies(o.Count);
            const double seconds = o.Job == "ping" ? Ping(wire, o, latencies) : Rpc(wire, o, latencies, deadline);
            Disconnect(wire);
            bench::PrintLatencyResult("raw", o, seconds, latencies);
            return;
        }
        const bench::TJobTime time = o.Job == "publish" ? Publish(wire, o) : Consume(wire, o);
        Disconnect(wire);
        bench::PrintJobResult("raw", o, time);
    });
}
