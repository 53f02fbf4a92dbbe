#include <ostrel/transport/KQTcpClient.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/printf.h>

namespace ostrel {

namespace {

const char* const kNotConnected = "Not connected.";
const char* const kAlreadyConnected = "Already connected to %s.";
const char* const kNoHost = "Cannot connect: no host given.";
const char* const kBadPort = "Cannot connect to %s: the port must be from 1 to 65535.";
const char* const kResolveFailed = "Cannot connect to %s: cannot resolve the host: %s";
const char* const kConnectFailed = "Cannot connect to %s: %s";
const char* const kConnectTimedOut = "Cannot connect to %s: no answer within %d ms";
const char* const kSetupFailed = "Cannot set up the connection to %s: %s";
const char* const kSocketError = "Socket error on %s: %s";
const char* const kWriteTimedOut = "Write to %s timed out after %d ms";
const char* const kWriteBroken = "Cannot write to %s: an earlier write broke off inside the data";
const char* const kClosedGracefully = "Connection closed gracefully.";
const char* const kBadSendTimeout = "Invalid send time-out: %d ms";
const char* const kHandshakeEnded = "TLS handshake with %s failed: %s";

// Socket reads ask for this much at once. The frame reader takes all that is
// buffered before the next read, so the input buffer stays this size.
constexpr size_t kChunk = 64 * 1024;
// Deferred output (or input a caller left unconsumed) beyond this is given
// back once drained.
constexpr size_t kKeepCapacity = 4 * kChunk;

std::string ErrorText(int error) { return std::system_category().message(error); }

// Owns a descriptor while Connect tries an address.
class TFd {
public:
    explicit TFd(int fd) : fd_(fd) {}
    ~TFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return fd_; }
    int Release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The lock every send holds, so that frames never interleave. A writer waits
// for it up to its deadline. Made of a mutex and a condition variable rather
// than std::timed_mutex, whose timed wait the thread sanitizer cannot follow.
class TWriteLock {
public:
    void lock() {
        std::unique_lock<std::mutex> guard(mutex_);
        ++waiting_;
        released_.wait(guard, [this] { return !held_; });
        --waiting_;
        held_ = true;
    }
    bool try_lock() {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (held_) return false;
        held_ = true;
        return true;
    }
    template <typename TRep, typename TPeriod>
    bool try_lock_for(const std::chrono::duration<TRep, TPeriod>& timeout) {
        std::unique_lock<std::mutex> guard(mutex_);
        ++waiting_;
        const bool free = released_.wait_for(guard, timeout, [this] { return !held_; });
        --waiting_;
        if (free) held_ = true;
        return free;
    }
    void unlock() {
        bool wake = false;
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            held_ = false;
            wake = waiting_ > 0;
        }
        if (wake) released_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    int waiting_ = 0;
};

}  // namespace

class TKQTcpClient::TDeadline {
public:
    using TClock = std::chrono::steady_clock;

    TDeadline() : TDeadline(-1) {}
    // Negative: no limit.
    explicit TDeadline(int32_t ms)
        : infinite_(ms < 0), end_(TClock::now() + std::chrono::milliseconds(std::max(ms, 0))) {}

    bool Expired() const { return !infinite_ && TClock::now() >= end_; }

    // What is left, for poll(): -1 without limit, else milliseconds rounded up.
    int PollTimeout() const {
        if (infinite_) return -1;
        const auto left = end_ - TClock::now();
        if (left <= TClock::duration::zero()) return 0;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
    }

private:
    bool infinite_;
    TClock::time_point end_;
};

// One open connection. The descriptor is closed when the last holder lets go,
// so Disconnect never closes it under a thread that still uses it.
struct TKQTcpClient::TSocket {
    TSocket(int socketFd, std::string target) : fd(socketFd), endpoint(std::move(target)), data(kChunk) {}
    ~TSocket() { ::close(fd); }
    TSocket(const TSocket&) = delete;
    TSocket& operator=(const TSocket&) = delete;

    const int fd;
    const std::string endpoint;

    // Read by IsConnected on any thread.
    std::atomic<bool> closedLocally{false};
    std::atomic<bool> peerClosed{false};
    std::atomic<int> readError{0};
    // The send time-out in ms for writes that do not pass their own; -1: none.
    std::atomic<int32_t> sendTimeout{-1};

    // Guarded by writeLock, which every send holds: the bytes WriteDeferred
    // keeps and since when. hasDeferred lets a reader skip the lock.
    TWriteLock writeLock;
    bool writeBroken = false;
    // When the frame being written must be out; set by whoever sends.
    TDeadline writeDeadline;
    std::string deferred;
    std::chrono::steady_clock::time_point deferredSince;
    std::atomic<bool> hasDeferred{false};

    // Set at connect when TLS is on; then every byte through data, deferred
    // and the sends above is plain text, and the socket carries its records.
    std::unique_ptr<TKQTlsSession> tls;
    // Reader's own: ciphertext read from the socket, and why TLS broke.
    std::vector<char> cipherIn;
    std::string failure;

    // Reader's own: bytes [readPos, writePos) of data are buffered.
    std::vector<char> data;
    size_t readPos = 0;
    size_t writePos = 0;

    size_t Buffered() const { return writePos - readPos; }
    const char* Begin() const { return data.data() + readPos; }

    void Consume(size_t count) {
        readPos += count;
        if (readPos == writePos) {
            readPos = writePos = 0;
            if (data.size() > kKeepCapacity) std::vector<char>(kChunk).swap(data);
        }
    }

    // Makes room for one chunk from the socket. With the buffer drained, as
    // the frame reader leaves it, that is the buffer as it is; bytes a caller
    // left unconsumed move to the front and the buffer grows only past them.
    void Reserve() {
        if (data.size() - writePos >= kChunk) return;
        const size_t buffered = Buffered();
        if (readPos > 0) {
            std::memmove(data.data(), data.data() + readPos, buffered);
            readPos = 0;
            writePos = buffered;
        }
        if (data.size() - writePos < kChunk) data.resize(writePos + kChunk);
    }
};

TKQWakeEvent::TKQWakeEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
}

TKQWakeEvent::~TKQWakeEvent() { ::close(fd_); }

void TKQWakeEvent::Signal() {
    const uint64_t one = 1;
    // Fails only when the count would overflow: it is readable then anyway.
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
}

bool TKQWakeEvent::Clear() {
    uint64_t count = 0;
    return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

TKQTcpClient::TKQTcpClient() = default;

TKQTcpClient::~TKQTcpClient() { Disconnect(); }

std::shared_ptr<TKQTcpClient::TSocket> TKQTcpClient::Peek() const {
    std::lock_guard<std::mutex> guard(socketLock_);
    return socket_;
}

std::shared_ptr<TKQTcpClient::TSocket> TKQTcpClient::Current() const {
    auto socket = Peek();
    if (!socket) throw ETcpNotConnected(kNotConnected);
    return socket;
}

void TKQTcpClient::Connect() {
    if (const auto old = Peek()) {
        if (IsConnected()) throw ETcpError(fmt::sprintf(kAlreadyConnected, old->endpoint));
        Disconnect();
    }
    const std::string endpoint =
        ipVersion_ == TKQIPVersion::IPv6 ? fmt::sprintf("[%s]:%d", host_, port_) : fmt::sprintf("%s:%d", host_, port_);
    if (host_.empty()) throw ETcpConnectError(kNoHost, 0);
    if (port_ < 1 || port_ > 65535) throw ETcpConnectError(fmt::sprintf(kBadPort, endpoint), 0);

    addrinfo hints{};
    hints.ai_family = ipVersion_ == TKQIPVersion::IPv6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int resolved = ::getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &list);
    if (resolved != 0) {
        const int error = resolved == EAI_SYSTEM ? errno : 0;
        const std::string why = resolved == EAI_SYSTEM ? ErrorText(error) : gai_strerror(resolved);
        throw ETcpConnectError(fmt::sprintf(kResolveFailed, endpoint, why), error);
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> listGuard(list, ::freeaddrinfo);

    // Options that cannot be used fail before any connection is made.
    std::unique_ptr<TKQTlsSession> session;
    if (tls_.Enabled) session = std::make_unique<TKQTlsSession>(tls_, host_);

    // One deadline for all addresses: the time-out bounds Connect as a whole.
    const TDeadline deadline(connectTimeout_ > 0 ? connectTimeout_ : -1);
    int lastError = 0;
    for (const addrinfo* address = list; address != nullptr; address = address->ai_next) {
        TFd fd(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->ai_protocol));
        if (fd.Get() < 0) {
            lastError = errno;
            continue;
        }
        int error = 0;
        if (::connect(fd.Get(), address->ai_addr, address->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS || error == EINTR) {
                // The handshake goes on in the background; wait for its end.
                for (;;) {
                    pollfd wait{fd.Get(), POLLOUT, 0};
                    const int ready = ::poll(&wait, 1, deadline.PollTimeout());
                    if (ready < 0 && errno == EINTR) continue;
                    if (ready == 0)
                        throw ETcpConnectError(fmt::sprintf(kConnectTimedOut, endpoint, connectTimeout_), ETIMEDOUT);
                    if (ready < 0) {
                        error = errno;
                    } else {
                        socklen_t length = sizeof error;
                        if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
                    }
                    break;
                }
            }
        }
        if (error != 0) {
            lastError = error;
            continue;
        }

        // Connected. Blocking mode from here on, so that SO_SNDTIMEO bounds writes;
        // reads wait in poll() and never block in recv().
        const int flags = ::fcntl(fd.Get(), F_GETFL);
        const int noDelay = 1;
        if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
            ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) != 0) {
            const int setupError = errno;
            throw ETcpConnectError(fmt::sprintf(kSetupFailed, endpoint, ErrorText(setupError)), setupError);
        }
        auto socket = std::make_shared<TSocket>(fd.Release(), endpoint);
        if (session) {
            socket->tls = std::move(session);
            socket->writeDeadline = deadline;
            Handshake(*socket, deadline, connectTimeout_);
        }
        {
            std::lock_guard<std::mutex> guard(socketLock_);
            socket_ = socket;
        }
        SetSendTimeout(sendTimeout_);
        return;
    }
    throw ETcpConnectError(fmt::sprintf(kConnectFailed, endpoint, ErrorText(lastError)), lastError);
}

void TKQTcpClient::Disconnect() {
    std::shared_ptr<TSocket> socket;
    {
        std::lock_guard<std::mutex> guard(socketLock_);
        socket.swap(socket_);
    }
    if (!socket) return;
    socket->closedLocally = true;
    // Deferred bytes go out as far as the socket takes them without waiting.
    TryFlushDeferred(*socket, MSG_DONTWAIT);
    // Wakes a reader in poll() and a writer in send(); the descriptor is closed
    // when the last of them lets go of the socket.
    ::shutdown(socket->fd, SHUT_RDWR);
}

bool TKQTcpClient::IsConnected() const {
    const auto socket = Peek();
    return socket && !socket->closedLocally && !socket->peerClosed && socket->readError == 0;
}

void TKQTcpClient::SetSendTimeout(int32_t ms) {
    if (ms < 0) throw EArgumentOutOfRange(fmt::sprintf(kBadSendTimeout, ms));
    sendTimeout_ = ms;
    const auto socket = Peek();
    if (!socket) return;
    socket->sendTimeout = ms > 0 ? ms : -1;
    timeval value{};
    value.tv_sec = ms / 1000;
    value.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    if (::setsockopt(socket->fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0) {
        const int error = errno;
        throw ETcpSocketError(fmt::sprintf(kSocketError, socket->endpoint, ErrorText(error)), error);
    }
}

int32_t TKQTcpClient::GetSendTimeout() const {
    const auto socket = Peek();
    if (!socket) return sendTimeout_;
    timeval value{};
    socklen_t length = sizeof value;
    if (::getsockopt(socket->fd, SOL_SOCKET, SO_SNDTIMEO, &value, &length) != 0) {
        const int error = errno;
        throw ETcpSocketError(fmt::sprintf(kSocketError, socket->endpoint, ErrorText(error)), error);
    }
    const int64_t ms = static_cast<int64_t>(value.tv_sec) * 1000 + value.tv_usec / 1000;
    return static_cast<int32_t>(std::min<int64_t>(ms, INT32_MAX));
}

int32_t TKQTcpClient::SendTimeoutOrNone() const {
    const int32_t timeout = sendTimeout_;
    return timeout > 0 ? timeout : -1;
}

void TKQTcpClient::Write(std::string_view data) {
    const auto socket = Current();
    // The deadline covers the whole frame, the wait for another writer too.
    const int32_t timeout = sendTimeout_;
    const TDeadline deadline(timeout > 0 ? timeout : -1);
    std::unique_lock<TWriteLock> guard(socket->writeLock, std::defer_lock);
    if (deadline.PollTimeout() < 0)
        guard.lock();
    else if (!guard.try_lock_for(std::chrono::milliseconds(deadline.PollTimeout())))
        throw ETcpWriteTimeout(fmt::sprintf(kWriteTimedOut, socket->endpoint, timeout), EAGAIN);
    socket->writeDeadline = deadline;
    if (socket->writeBroken) throw ETcpSocketError(fmt::sprintf(kWriteBroken, socket->endpoint), 0);
    if (socket->deferred.empty()) {
        SendAll(*socket, data, 0);
        return;
    }
    // One system call for what waited and what comes now.
    socket->deferred.append(data);
    SendDeferred(*socket, 0);
}

bool TKQTcpClient::TryWrite(std::string_view data) {
    const auto socket = Current();
    std::unique_lock<TWriteLock> guard(socket->writeLock, std::try_to_lock);
    if (!guard.owns_lock()) return false;
    socket->writeDeadline = TDeadline(SendTimeoutOrNone());
    if (socket->writeBroken) throw ETcpSocketError(fmt::sprintf(kWriteBroken, socket->endpoint), 0);
    // Writable means room for far more than a few bytes, so the send below
    // does not wait; a closed or failed socket shows as ready and raises there.
    pollfd wait{socket->fd, POLLOUT, 0};
    if (::poll(&wait, 1, 0) <= 0) return false;
    if (socket->deferred.empty()) {
        SendAll(*socket, data, 0);
        return true;
    }
    socket->deferred.append(data);
    SendDeferred(*socket, 0);
    return true;
}

int64_t TKQTcpClient::UnreadSystemInput() const {
    const auto socket = Peek();
    if (!socket) return -1;
    int count = 0;
    if (::ioctl(socket->fd, FIONREAD, &count) != 0) return -1;
    return count;
}

bool TKQTcpClient::PeerHasClosed() const {
    const auto socket = Peek();
    if (!socket) return false;
    if (socket->peerClosed.load() || socket->readError.load() != 0) return true;
    pollfd target{socket->fd, POLLRDHUP, 0};
    return ::poll(&target, 1, 0) > 0 && (target.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

int64_t TKQTcpClient::SystemReceiveBuffer() const {
    const auto socket = Peek();
    if (!socket) return -1;
    int size = 0;
    socklen_t length = sizeof size;
    if (::getsockopt(socket->fd, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0) return -1;
    return size;
}

void TKQTcpClient::WriteDeferred(std::string_view data) {
    const auto socket = Current();
    std::lock_guard<TWriteLock> guard(socket->writeLock);
    socket->writeDeadline = TDeadline(SendTimeoutOrNone());
    if (socket->closedLocally || socket->peerClosed || socket->readError != 0) RaiseClosed(*socket);
    if (socket->writeBroken) throw ETcpSocketError(fmt::sprintf(kWriteBroken, socket->endpoint), 0);
    if (socket->deferred.empty()) socket->deferredSince = std::chrono::steady_clock::now();
    socket->deferred.append(data);
    socket->hasDeferred = true;
    if (socket->deferred.size() >= kChunk) SendDeferred(*socket, 0);
}

void TKQTcpClient::FlushDeferredWrites(int32_t minAgeMs) {
    const auto socket = Peek();
    if (!socket || !socket->hasDeferred) return;
    std::lock_guard<TWriteLock> guard(socket->writeLock);
    socket->writeDeadline = TDeadline(socket->sendTimeout.load());
    if (socket->deferred.empty()) return;
    if (minAgeMs > 0 && std::chrono::steady_clock::now() - socket->deferredSince < std::chrono::milliseconds(minAgeMs))
        return;
    SendDeferred(*socket, 0);
}

// Called with the write lock held.
void TKQTcpClient::SendAll(TSocket& socket, std::string_view data, int flags) {
    if (!socket.tls) {
        SendRaw(socket, data, flags);
        return;
    }
    // Once the engine has taken plain text, its records must all go out, or
    // the stream is broken whatever part of them was sent.
    try {
        socket.tls->Write(data);
        SendTlsOutput(socket, flags);
    } catch (...) {
        socket.writeBroken = true;
        throw;
    }
}

// Called with the write lock held: the records the engine made, in order.
void TKQTcpClient::SendTlsOutput(TSocket& socket, int flags) {
    std::string records;
    if (!socket.tls->TakeOutput(records)) return;
    try {
        SendRaw(socket, records, flags);
    } catch (...) {
        socket.writeBroken = true;
        throw;
    }
}

// The TLS handshake on a new socket, before anyone else can use it.
void TKQTcpClient::Handshake(TSocket& socket, const TDeadline& deadline, int32_t connectTimeout) {
    std::vector<char> input(kChunk);
    for (;;) {
        const TKQTlsSession::TStep step = socket.tls->Handshake();
        SendTlsOutput(socket, 0);
        if (step == TKQTlsSession::TStep::Done) return;
        pollfd wait{socket.fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, deadline.PollTimeout());
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0)
            throw ETcpConnectError(fmt::sprintf(kConnectTimedOut, socket.endpoint, connectTimeout), ETIMEDOUT);
        const ssize_t received = ::recv(socket.fd, input.data(), input.size(), MSG_DONTWAIT);
        if (received > 0) {
            socket.tls->PutInput(input.data(), static_cast<size_t>(received));
            continue;
        }
        if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        const int error = received == 0 ? 0 : errno;
        throw ETcpTlsError(
            fmt::sprintf(kHandshakeEnded, socket.endpoint,
                         error == 0 ? std::string("the broker closed the connection") : ErrorText(error)),
            error);
    }
}

// Called with the write lock held.
void TKQTcpClient::SendRaw(TSocket& socket, std::string_view data, int flags) {
    size_t written = 0;
    while (written < data.size()) {
        const ssize_t sent =
            ::send(socket.fd, data.data() + written, data.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            written += static_cast<size_t>(sent);
            continue;
        }
        const int error = errno;
        if (error == EINTR) continue;
        // The peer reads nothing now: wait for room, up to the frame's deadline.
        if ((error == EAGAIN || error == EWOULDBLOCK) && (flags & MSG_DONTWAIT) == 0 && !socket.closedLocally &&
            !socket.writeDeadline.Expired()) {
            pollfd wait{socket.fd, POLLOUT, 0};
            if (::poll(&wait, 1, socket.writeDeadline.PollTimeout()) >= 0 || errno == EINTR) continue;
        }
        // Part of the data is out: whatever is written next would be read as
        // the rest of it.
        if (written > 0) socket.writeBroken = true;
        if (socket.closedLocally) throw ETcpNotConnected(kNotConnected);
        if (error == EAGAIN || error == EWOULDBLOCK)
            throw ETcpWriteTimeout(fmt::sprintf(kWriteTimedOut, socket.endpoint, socket.sendTimeout.load()), error);
        throw ETcpSocketError(fmt::sprintf(kSocketError, socket.endpoint, ErrorText(error)), error);
    }
}

// Called with the write lock held. Deferred bytes that cannot all go out are
// lost, and with them the stream's integrity.
void TKQTcpClient::SendDeferred(TSocket& socket, int flags) {
    socket.hasDeferred = false;
    try {
        SendAll(socket, socket.deferred, flags);
    } catch (...) {
        socket.writeBroken = true;
        socket.deferred.clear();
        throw;
    }
    socket.deferred.clear();
    if (socket.deferred.capacity() > kKeepCapacity) std::string().swap(socket.deferred);
}

// Flushes for a reader about to look for input, or for Disconnect. A busy
// write lock means a write is under way, and it takes the deferred bytes
// along. Errors only break the stream: the next Write reports them.
void TKQTcpClient::TryFlushDeferred(TSocket& socket, int flags) {
    const bool records = socket.tls && socket.tls->HasOutput();
    if (!socket.hasDeferred && !records) return;
    std::unique_lock<TWriteLock> guard(socket.writeLock, std::try_to_lock);
    if (!guard.owns_lock()) return;
    socket.writeDeadline = TDeadline(socket.sendTimeout.load());
    try {
        // Deferred plain text goes through the engine after the records it
        // made while reading, which SendAll takes along.
        if (!socket.deferred.empty())
            SendDeferred(socket, flags);
        else if (records && !socket.writeBroken)
            SendTlsOutput(socket, flags);
    } catch (const ETcpError&) {
    }
}

bool TKQTcpClient::IsWriteBroken() const {
    const auto socket = Peek();
    return socket && socket->writeBroken;
}

void TKQTcpClient::RaiseClosed(const TSocket& socket) const {
    if (socket.closedLocally) throw ETcpNotConnected(kNotConnected);
    if (const int error = socket.readError)
        throw ETcpSocketError(
            fmt::sprintf(kSocketError, socket.endpoint, socket.failure.empty() ? ErrorText(error) : socket.failure),
            error);
    throw ETcpConnClosedGracefully(kClosedGracefully);
}

// Appends what the socket delivers before the deadline; false when nothing came.
// Tries the socket first, so a busy stream costs one recv() per chunk.
bool TKQTcpClient::Fill(TSocket& socket, const TDeadline& deadline) {
    if (socket.closedLocally || socket.peerClosed || socket.readError != 0) RaiseClosed(socket);
    // Answers to the input read so far go out before more input is looked for.
    TryFlushDeferred(socket, 0);
    socket.Reserve();
    if (socket.tls) return FillTls(socket, deadline);
    const size_t received =
        Receive(socket, socket.data.data() + socket.writePos, socket.data.size() - socket.writePos, deadline);
    socket.writePos += received;
    return received > 0;
}

// Up to size bytes from the socket; 0 when none came before the deadline.
// Raises when the stream has ended or failed, and records which.
size_t TKQTcpClient::Receive(TSocket& socket, char* buffer, size_t size, const TDeadline& deadline) const {
    for (;;) {
        const ssize_t received = ::recv(socket.fd, buffer, size, MSG_DONTWAIT);
        if (received > 0) return static_cast<size_t>(received);
        if (received == 0) {
            if (!socket.closedLocally) socket.peerClosed = true;
            RaiseClosed(socket);
        }
        int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if (deadline.Expired()) return 0;
            pollfd wait{socket.fd, POLLIN, 0};
            const int ready = ::poll(&wait, 1, deadline.PollTimeout());
            if (ready == 0) return 0;
            if (ready > 0 || errno == EINTR) continue;
            error = errno;
        }
        if (!socket.closedLocally) socket.readError = error;
        RaiseClosed(socket);
    }
}

// Fill with TLS: plain text the engine holds comes first, then ciphertext
// from the socket until some plain text results.
bool TKQTcpClient::FillTls(TSocket& socket, const TDeadline& deadline) {
    if (socket.cipherIn.empty()) socket.cipherIn.resize(kChunk);
    for (;;) {
        bool closed = false;
        size_t decrypted = 0;
        try {
            decrypted =
                socket.tls->Read(socket.data.data() + socket.writePos, socket.data.size() - socket.writePos, closed);
        } catch (const ETcpTlsError& e) {
            if (!socket.closedLocally) {
                socket.failure = e.what();
                socket.readError = EPROTO;
            }
            RaiseClosed(socket);
        }
        if (socket.tls->HasOutput()) TryFlushDeferred(socket, 0);
        if (decrypted > 0) {
            socket.writePos += decrypted;
            return true;
        }
        if (closed) {
            if (!socket.closedLocally) socket.peerClosed = true;
            RaiseClosed(socket);
        }
        const size_t received = Receive(socket, socket.cipherIn.data(), socket.cipherIn.size(), deadline);
        if (received == 0) return false;
        socket.tls->PutInput(socket.cipherIn.data(), received);
    }
}

bool TKQTcpClient::InputBufferIsEmpty() const {
    const auto socket = Peek();
    return !socket || socket->Buffered() == 0;
}

bool TKQTcpClient::CheckForDataOnSource(int32_t timeoutMs) {
    const auto socket = Peek();
    if (!socket) return false;
    try {
        return Fill(*socket, TDeadline(timeoutMs));
    } catch (const ETcpError&) {
        return false;  // the socket keeps the reason for CheckForDisconnect
    }
}

bool TKQTcpClient::CheckForDisconnect(bool raiseIfDisconnected, bool ignoreBuffer) {
    const auto socket = Peek();
    if (!socket) {
        if (raiseIfDisconnected) throw ETcpNotConnected(kNotConnected);
        return true;
    }
    auto down = [&] { return socket->closedLocally || socket->peerClosed || socket->readError != 0; };
    // The end of the stream shows only to a read; look without waiting.
    if (!down() && socket->Buffered() == 0) {
        try {
            Fill(*socket, TDeadline(0));
        } catch (const ETcpError&) {
        }
    }
    const bool disconnected = down();
    if (disconnected && raiseIfDisconnected && (ignoreBuffer || socket->Buffered() == 0)) RaiseClosed(*socket);
    return disconnected;
}

bool TKQTcpClient::WaitForInputOrWake(int wakeFd, int32_t timeoutMs) {
    const auto socket = Peek();
    if (!socket || socket->Buffered() > 0) return true;
    const TDeadline deadline(timeoutMs);
    try {
        for (;;) {
            // A read at once finds bytes or the end of the stream.
            if (Fill(*socket, TDeadline(0))) return true;
            if (deadline.Expired()) return false;
            pollfd wait[2] = {{socket->fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            const int ready = ::poll(wait, wakeFd >= 0 ? 2 : 1, deadline.PollTimeout());
            if (ready < 0 && errno != EINTR) return true;  // the read reports it
            if (ready > 0 && wait[0].revents != 0) continue;
            if (ready > 0 && wakeFd >= 0 && wait[1].revents != 0) return false;
        }
    } catch (const ETcpError&) {
        return true;  // ended: the read raises
    }
}

std::string_view TKQTcpClient::BufferedInput() const {
    const auto socket = Peek();
    if (!socket) return {};
    return std::string_view(socket->Begin(), socket->Buffered());
}

void TKQTcpClient::Consume(size_t count) {
    const auto socket = Peek();
    if (!socket) return;
    socket->Consume(std::min(count, socket->Buffered()));
}

void TKQTcpClient::CloseGracefully(int32_t timeoutMs) {
    const auto socket = Peek();
    if (!socket || socket->closedLocally) {
        Disconnect();
        return;
    }
    try {
        FlushDeferredWrites();
    } catch (const ETcpError&) {
        // Nothing more goes out; what did is all the peer can get.
    }
    if (socket->tls) {
        std::lock_guard<TWriteLock> guard(socket->writeLock);
        if (!socket->writeBroken) {
            socket->tls->Shutdown();
            try {
                SendTlsOutput(*socket, MSG_DONTWAIT);
            } catch (const ETcpError&) {
            }
        }
    }
    ::shutdown(socket->fd, SHUT_WR);
    const TDeadline deadline(timeoutMs);
    // What is buffered or still comes is dropped: nobody reads it any more.
    socket->readPos = socket->writePos = 0;
    char sink[16 * 1024];
    while (!socket->peerClosed && socket->readError == 0) {
        const ssize_t received = ::recv(socket->fd, sink, sizeof sink, MSG_DONTWAIT);
        if (received > 0) continue;
        if (received == 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        if (deadline.Expired()) break;
        pollfd wait{socket->fd, POLLIN, 0};
        if (::poll(&wait, 1, deadline.PollTimeout()) < 0 && errno != EINTR) break;
    }
    Disconnect();
}

}  // namespace ostrel
