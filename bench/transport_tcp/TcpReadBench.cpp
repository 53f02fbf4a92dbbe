// Reading frames over loopback the way the TCP adapter does: TKQTcpClient
// waits for input and buffers it, TKQStompFrameReader is fed what is
// buffered and hands out whole frames.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "bench/support/Counters.h"
#include <ostrel/transport/KQTcpClient.h>
#include <ostrel/wire/KQStompFrameReader.h>

using namespace ostrel;

namespace {

std::string MessageFrame() {
    std::string frame = "MESSAGE\n";
    frame += "subscription:sub-0\n";
    frame += "destination:/queue/account-42\n";
    frame += "message-id:T_sub-0@@session-Xk3@@1234\n";
    frame += "redelivered:false\n";
    frame += "x-queue-type:stream\n";
    frame += "x-stream-offset:123456\n";
    frame += "ack:T_sub-0@@session-Xk3@@1234\n";
    frame += "persistent:true\n";
    frame += "content-type:text/plain\n";
    frame += "content-length:200\n\n";
    frame += std::string(200, 'b');
    frame += '\0';
    frame += '\n';
    return frame;
}

// Accepts one client and streams MESSAGE frames at it until it goes away.
class FrameSource {
public:
    FrameSource() {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listenFd_, 1);
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            const int fd = ::accept(listenFd_, nullptr, nullptr);
            std::string blob;
            for (int i = 0; i < 256; ++i) blob += MessageFrame();
            while (fd >= 0 && ::send(fd, blob.data(), blob.size(), MSG_NOSIGNAL) > 0) {
            }
            if (fd >= 0) ::close(fd);
        });
    }
    ~FrameSource() {
        thread_.join();
        ::close(listenFd_);
    }
    int Port() const { return port_; }

private:
    int listenFd_;
    int port_;
    std::thread thread_;
};

}  // namespace

// The next frame, fed to the reader as it arrives; none when the stream
// stalls for 5 s.
std::shared_ptr<IStompFrame> NextFrame(TKQTcpClient& client, TKQStompFrameReader& reader) {
    for (;;) {
        for (std::string_view input = client.BufferedInput(); !input.empty(); input = client.BufferedInput()) {
            const TKQStompFrameReader::TResult result = reader.Feed(input, STOMP_VERSION_1_2);
            client.Consume(result.Consumed);
            if (result.Event == TKQStompFrameReader::TEvent::Frame) return reader.TakeFrame();
        }
        if (!client.WaitForInputOrWake(-1, 5000)) return nullptr;
        if (client.InputBufferIsEmpty()) client.CheckForDisconnect(true, false);
    }
}

static void BM_ReadFramesOverLoopback(benchmark::State& state) {
    FrameSource source;
    const size_t frameSize = MessageFrame().size();
    {
        TKQTcpClient client;
        client.SetHost("127.0.0.1");
        client.SetPort(source.Port());
        client.Connect();
        TKQStompFrameReader reader;
        for (auto _ : state) {
            const std::shared_ptr<IStompFrame> frame = NextFrame(client, reader);
            if (!frame || frame->GetBody().size() != 200) {
                state.SkipWithError("bad frame");
                break;
            }
            benchmark::DoNotOptimize(frame);
        }
        client.Disconnect();
    }
    ostrel::bench::CountItems(state, 1, static_cast<int64_t>(frameSize));
}
BENCHMARK(BM_ReadFramesOverLoopback)->UseRealTime();
BENCHMARK_MAIN();
