#include "tests/support/StalledPeers.h"

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "tests/support/DeadPort.h"

namespace ostrel::testing {

namespace {
constexpr auto kLongest = std::chrono::seconds(60);
}

TFakeSender::TFakeSender(std::shared_ptr<TFakeConnection> target, TStep step)
    : thread_([this, target = std::move(target), step = std::move(step)] {
          const auto end = std::chrono::steady_clock::now() + kLongest;
          while (!stop_ && std::chrono::steady_clock::now() < end && step(*target)) {
          }
      }) {}

TFakeSender::~TFakeSender() { Stop(); }

void TFakeSender::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

TFakeSender::TStep Dribble(std::string prefix, std::string pattern, int32_t periodMs) {
    return [prefix = std::move(prefix), pattern = std::move(pattern), periodMs, next = size_t{0},
            started = false](TFakeConnection& target) mutable {
        if (!std::exchange(started, true)) return target.SendRaw(prefix);
        std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
        const char octet = pattern[next++ % pattern.size()];
        return target.SendRaw(std::string_view(&octet, 1));
    };
}

TDeafBroker::TDeafBroker() {
    listenFd_ = BindLoopback(port_, true, 1);
    // Accepted sockets take it over: what the client writes piles up on its side.
    const int small = 4096;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    thread_ = std::thread([this] { Serve(); });
}

TDeafBroker::~TDeafBroker() {
    stop_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
}

std::string TDeafBroker::GetUrl() const { return "stomp://127.0.0.1:" + std::to_string(port_); }

void TDeafBroker::Serve() {
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    std::string in;
    char buffer[4096];
    while (in.find('\0') == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        in.append(buffer, static_cast<size_t>(got));
    }
    const std::string connected("CONNECTED\nversion:1.2\nheart-beat:0,0\n\n\0\n", 40);
    ::send(fd, connected.data(), connected.size(), MSG_NOSIGNAL);
    const auto end = std::chrono::steady_clock::now() + kLongest;
    while (!stop_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(fd);
}

}  // namespace ostrel::testing
