#include "tests/support/TcpRelay.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/DeadPort.h"

namespace ostrel::testing {

namespace {

// One relayed connection: the client's socket and the target's, and what
// each side wrote that the other has not taken yet.
struct TPair {
    int Fd[2] = {-1, -1};
    std::string Pending[2];  // Pending[i]: read from Fd[i], to be written to Fd[1 - i]
};

// Closes with a reset: nothing still queued is sent.
void Reset(int fd) {
    if (fd < 0) return;
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
}

int ConnectTarget(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackAddress(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

}  // namespace

TTcpRelay::TTcpRelay(uint16_t targetPort) : targetPort_(targetPort) {
    listenFd_ = BindLoopback(port_, true);
    if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("cannot make the relay's wake pipe");
    }
    thread_ = std::thread([this] { Run(); });
}

TTcpRelay::~TTcpRelay() {
    stop_.store(true);
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(wakePipe_[1], &byte, 1);
    thread_.join();
    ::close(listenFd_);
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
}

void TTcpRelay::Cut() {
    cutRequests_.fetch_add(1);
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(wakePipe_[1], &byte, 1);
}

void TTcpRelay::Run() {
    std::vector<TPair> pairs;
    int cutsDone = 0;
    auto cutAll = [&] {
        for (TPair& pair : pairs) {
            Reset(pair.Fd[0]);
            Reset(pair.Fd[1]);
            cuts_.fetch_add(1);
        }
        pairs.clear();
    };
    char buffer[64 * 1024];
    while (!stop_.load()) {
        if (cutRequests_.load() != cutsDone) {
            cutsDone = cutRequests_.load();
            cutAll();
        }
        std::vector<pollfd> fds{{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        for (const TPair& pair : pairs)
            for (int i = 0; i < 2; ++i) {
                const short events = static_cast<short>(POLLIN | (pair.Pending[1 - i].empty() ? 0 : POLLOUT));
                fds.push_back({pair.Fd[i], events, 0});
            }
        if (::poll(fds.data(), fds.size(), 100) < 0) continue;
        if (fds[1].revents & POLLIN)
            while (::read(wakePipe_[0], buffer, sizeof buffer) > 0) {
            }
        if (cutRequests_.load() != cutsDone) continue;  // nothing more passes before the cut
        std::vector<bool> closed(pairs.size(), false);
        for (size_t p = 0; p < pairs.size(); ++p) {
            TPair& pair = pairs[p];
            for (int i = 0; i < 2 && !closed[p]; ++i) {
                const short events = fds[2 + 2 * p + i].revents;
                if (events & (POLLIN | POLLHUP | POLLERR)) {
                    const ssize_t n = ::recv(pair.Fd[i], buffer, sizeof buffer, MSG_DONTWAIT);
                    if (n > 0)
                        pair.Pending[i].append(buffer, static_cast<size_t>(n));
                    else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                        closed[p] = true;
                }
                if (!closed[p] && (events & POLLOUT) && !pair.Pending[1 - i].empty()) {
                    const ssize_t n = ::send(pair.Fd[i], pair.Pending[1 - i].data(), pair.Pending[1 - i].size(),
                                             MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n > 0)
                        pair.Pending[1 - i].erase(0, static_cast<size_t>(n));
                    else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                        closed[p] = true;
                }
            }
        }
        // One side gone: the other goes too.
        for (size_t p = pairs.size(); p-- > 0;) {
            if (!closed[p]) continue;
            ::close(pairs[p].Fd[0]);
            ::close(pairs[p].Fd[1]);
            pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(p));
        }
        if (fds[0].revents & POLLIN) {
            const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                const int target = ConnectTarget(targetPort_);
                if (target < 0) {
                    Reset(client);
                } else {
                    TPair pair;
                    pair.Fd[0] = client;
                    pair.Fd[1] = target;
                    pairs.push_back(std::move(pair));
                }
            }
        }
    }
    cutAll();
}

}  // namespace ostrel::testing
