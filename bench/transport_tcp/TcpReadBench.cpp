// Reading frames through TKQTcpClient's buffered line and byte reads over
// loopback, the way the frame reader uses it: one ReadLine per header line,
// ReadBytes for the body, ReadByte for NUL and LF.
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

static void BM_ReadFramesOverLoopback(benchmark::State& state) {
    FrameSource source;
    const size_t frameSize = MessageFrame().size();
    {
        TKQTcpClient client;
        client.SetHost("127.0.0.1");
        client.SetPort(source.Port());
        client.Connect();
        client.SetReadTimeout(5000);
        for (auto _ : state) {
            std::string line = client.ReadLine('\n', 200);
            size_t bodyLength = 0;
            while (!line.empty()) {
                if (line.compare(0, 15, "content-length:") == 0) bodyLength = std::stoul(line.substr(15));
                line = client.ReadLine('\n', 5000);
            }
            std::string body = client.ReadBytes(bodyLength);
            benchmark::DoNotOptimize(body);
            if (client.ReadByte() != 0 || client.ReadByte() != '\n') state.SkipWithError("bad frame");
        }
        client.Disconnect();
    }
    ostrel::bench::CountItems(state, 1, static_cast<int64_t>(frameSize));
}
BENCHMARK(BM_ReadFramesOverLoopback)->UseRealTime();
BENCHMARK_MAIN();
