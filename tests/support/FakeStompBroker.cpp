#include "tests/support/FakeStompBroker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace ostrel::testing {

namespace {

// A client that sends more than this without finishing a frame is broken.
constexpr size_t kMaxFrame = 64u * 1024 * 1024;
// Bounds a send to a client that stops reading, so Stop never hangs.
constexpr int kSendTimeoutSeconds = 10;

using TClock = std::chrono::steady_clock;

[[noreturn]] void RaiseSystemError(const char* what) { throw std::system_error(errno, std::system_category(), what); }

void MakePipe(int (&fds)[2]) {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) RaiseSystemError("pipe2");
}

void DrainPipe(int fd) {
    char sink[64];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
}

void PokePipe(int fd) {
    const char byte = 1;
    // A full pipe already wakes the reader.
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
}

bool ParseLength(const std::string& text, size_t& length) {
    if (text.empty() || text.size() > 10) return false;
    size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<size_t>(c - '0');
    }
    length = value;
    return true;
}

// The highest version both sides speak; "" for a 1.0-only client without the header.
std::string NegotiateVersion(const std::string& acceptVersion) {
    std::string best;
    size_t start = 0;
    while (start <= acceptVersion.size()) {
        size_t end = acceptVersion.find(',', start);
        if (end == std::string::npos) end = acceptVersion.size();
        std::string item = acceptVersion.substr(start, end - start);
        item.erase(0, item.find_first_not_of(' '));
        item.erase(item.find_last_not_of(' ') + 1);
        if ((item == "1.0" || item == "1.1" || item == "1.2") && item > best) best = item;
        start = end + 1;
    }
    return best;
}

}  // namespace

struct TFakeShared {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;

    TFakeStompBroker::TMode mode = TFakeStompBroker::TMode::Stomp;
    std::optional<std::string> version;
    std::string server = "RabbitMQ/3.10.8";
    std::string heartBeat = "0,0";
    bool answerConnect = true;
    bool answerReceipts = true;
    bool closeOnDisconnect = true;
    TFakeStompBroker::TFrameScript frameScript;
    TFakeStompBroker::TAcceptScript acceptScript;

    bool stopping = false;
    std::vector<TFakeFrame> frames;
    std::vector<std::string> errors;
    std::vector<std::shared_ptr<TFakeConnection>> connections;
};

std::string TFakeFrame::Header(std::string_view name) const {
    for (const auto& [headerName, value] : Headers)
        if (headerName == name) return value;
    return {};
}

bool TFakeFrame::HasHeader(std::string_view name) const {
    return std::any_of(Headers.begin(), Headers.end(), [&](const auto& header) { return header.first == name; });
}

std::vector<std::string> TFakeFrame::HeaderNames() const {
    std::vector<std::string> names;
    for (const auto& header : Headers) names.push_back(header.first);
    return names;
}

std::string EncodeFakeFrame(const TFakeFrame& frame, bool addContentLength) {
    std::string out = frame.Command + "\n";
    for (const auto& [name, value] : frame.Headers) out += name + ":" + value + "\n";
    if (addContentLength && !frame.Body.empty() && !frame.HasHeader("content-length"))
        out += "content-length:" + std::to_string(frame.Body.size()) + "\n";
    out += "\n";
    out += frame.Body;
    out += '\0';
    out += '\n';
    return out;
}

TFakeConnection::TFakeConnection(int index, int fd, TFakeShared* shared) : index_(index), shared_(shared), fd_(fd) {
    MakePipe(wakePipe_);
}

TFakeConnection::~TFakeConnection() {
    if (fd_ >= 0) ::close(fd_);
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
}

bool TFakeConnection::Send(const TFakeFrame& frame, bool addContentLength) {
    return SendRaw(EncodeFakeFrame(frame, addContentLength));
}

bool TFakeConnection::SendRaw(std::string_view bytes) {
    std::lock_guard<std::mutex> guard(writeLock_);
    if (fd_ < 0 || closeRequested_) return false;
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t sent = ::send(fd_, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        written += static_cast<size_t>(sent);
    }
    return true;
}

void TFakeConnection::StartHeartbeats(int32_t periodMs, int32_t firstAfterMs) {
    firstHeartbeatAfter_ = firstAfterMs;
    heartbeatPeriod_ = std::max(periodMs, 1);
    Wake();
}

void TFakeConnection::StopHeartbeats() {
    heartbeatPeriod_ = 0;
    Wake();
}

void TFakeConnection::Close() {
    {
        std::lock_guard<std::mutex> guard(writeLock_);
        closeRequested_ = true;
        // shutdown, not close: the connection's thread may be polling the descriptor.
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    Wake();
}

void TFakeConnection::Wake() { PokePipe(wakePipe_[1]); }

bool TFakeConnection::IsClosed() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return closed_;
}

bool TFakeConnection::WaitClosed(int32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(stateLock_);
    return stateChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return closed_; });
}

std::string TFakeConnection::Received() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return received_;
}

bool TFakeConnection::WaitReceived(size_t byteCount, int32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(stateLock_);
    return stateChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return received_.size() >= byteCount; });
}

int TFakeConnection::HeartbeatsReceived() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return heartbeatsReceived_;
}

void TFakeConnection::Run() {
    TFakeStompBroker::TAcceptScript acceptScript;
    TFakeStompBroker::TMode mode;
    {
        std::lock_guard<std::mutex> guard(shared_->mutex);
        acceptScript = shared_->acceptScript;
        mode = shared_->mode;
    }
    if (acceptScript) acceptScript(*this);

    std::string pending;
    std::vector<char> chunk(64 * 1024);
    bool beating = false;
    TClock::time_point nextBeat{};
    while (!closeRequested_) {
        const int32_t period = heartbeatPeriod_;
        int timeout = -1;
        if (period > 0) {
            if (!beating) {
                const int32_t first = firstHeartbeatAfter_;
                nextBeat = TClock::now() + std::chrono::milliseconds(first > 0 ? first : period);
            }
            beating = true;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextBeat - TClock::now());
            timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
        } else {
            beating = false;
        }
        pollfd waits[2] = {{fd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        const int ready = ::poll(waits, 2, timeout);
        if (ready < 0 && errno != EINTR) break;
        if (waits[1].revents != 0) DrainPipe(wakePipe_[0]);
        if (closeRequested_) break;
        if (beating && TClock::now() >= nextBeat) {
            SendRaw("\n");
            nextBeat += std::chrono::milliseconds(period);
            // Fell behind (a slow script): keep the period, skip the missed beats.
            if (nextBeat < TClock::now()) nextBeat = TClock::now() + std::chrono::milliseconds(period);
        }
        if (ready <= 0 || waits[0].revents == 0) continue;
        const ssize_t received = ::recv(fd_, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (received <= 0) break;  // the client closed, or the connection failed
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            received_.append(chunk.data(), static_cast<size_t>(received));
        }
        stateChanged_.notify_all();
        if (mode == TFakeStompBroker::TMode::Stomp) {
            pending.append(chunk.data(), static_cast<size_t>(received));
            if (!Parse(pending)) break;
        }
    }
    Finish();
}

void TFakeConnection::Finish() {
    {
        std::lock_guard<std::mutex> guard(writeLock_);
        ::close(fd_);
        fd_ = -1;
    }
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        closed_ = true;
    }
    stateChanged_.notify_all();
}

// Takes every complete frame off the front of pending. False on malformed
// input, which has then been recorded and answered with ERROR.
bool TFakeConnection::Parse(std::string& pending) {
    size_t pos = 0;
    auto fail = [&](const std::string& problem) {
        {
            std::lock_guard<std::mutex> guard(shared_->mutex);
            shared_->errors.push_back(problem);
        }
        shared_->changed.notify_all();
        Send(TFakeFrame("ERROR", {{"message", problem}}));
        return false;
    };
    while (!closeRequested_) {
        int beats = 0;
        while (pos < pending.size()) {
            if (pending[pos] == '\n') {
                ++pos;
            } else if (pending[pos] == '\r' && pos + 1 < pending.size() && pending[pos + 1] == '\n') {
                pos += 2;
            } else {
                break;
            }
            ++beats;
        }
        if (beats > 0) {
            std::lock_guard<std::mutex> guard(stateLock_);
            heartbeatsReceived_ += beats;
        }
        if (pending.size() - pos > kMaxFrame) return fail("frame too large");

        // Command and header lines, up to the blank line.
        const size_t start = pos;
        TFakeFrame frame;
        size_t cursor = pos;
        bool headerDone = false;
        bool first = true;
        while (!headerDone) {
            const size_t end = pending.find('\n', cursor);
            if (end == std::string::npos) break;
            std::string line = pending.substr(cursor, end - cursor);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            cursor = end + 1;
            if (first) {
                frame.Command = line;
                first = false;
            } else if (line.empty()) {
                headerDone = true;
            } else {
                const size_t colon = line.find(':');
                if (colon == std::string::npos) return fail("header line without a colon: " + line);
                frame.Headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
            }
        }
        if (!headerDone) break;

        size_t frameEnd = 0;
        if (frame.HasHeader("content-length")) {
            size_t length = 0;
            if (!ParseLength(frame.Header("content-length"), length) || length > kMaxFrame)
                return fail("bad content-length: " + frame.Header("content-length"));
            if (pending.size() - cursor < length + 1) break;
            if (pending[cursor + length] != '\0')
                return fail("no NUL after the body of content-length " + std::to_string(length));
            frame.Body = pending.substr(cursor, length);
            frameEnd = cursor + length + 1;
        } else {
            const size_t nul = pending.find('\0', cursor);
            if (nul == std::string::npos) break;
            frame.Body = pending.substr(cursor, nul - cursor);
            frameEnd = nul + 1;
        }
        frame.Raw = pending.substr(start, frameEnd - start);
        frame.Connection = index_;
        pos = frameEnd;

        TFakeStompBroker::TFrameScript script;
        {
            std::lock_guard<std::mutex> guard(shared_->mutex);
            shared_->frames.push_back(frame);
            script = shared_->frameScript;
        }
        shared_->changed.notify_all();
        if (!script || !script(*this, frame)) Answer(frame);
    }
    pending.erase(0, pos);
    return true;
}

void TFakeConnection::Answer(const TFakeFrame& frame) {
    std::optional<std::string> version;
    std::string server, heartBeat;
    bool answerConnect, answerReceipts, closeOnDisconnect;
    {
        std::lock_guard<std::mutex> guard(shared_->mutex);
        version = shared_->version;
        server = shared_->server;
        heartBeat = shared_->heartBeat;
        answerConnect = shared_->answerConnect;
        answerReceipts = shared_->answerReceipts;
        closeOnDisconnect = shared_->closeOnDisconnect;
    }
    if (frame.Command == "CONNECT" || frame.Command == "STOMP") {
        if (!answerConnect) return;
        const std::string chosen = version ? *version : NegotiateVersion(frame.Header("accept-version"));
        TFakeFrame connected("CONNECTED");
        if (!server.empty()) connected.Headers.emplace_back("server", server);
        connected.Headers.emplace_back("session", "session-" + std::to_string(index_));
        if (!heartBeat.empty()) connected.Headers.emplace_back("heart-beat", heartBeat);
        if (!chosen.empty()) connected.Headers.emplace_back("version", chosen);
        Send(connected);
        return;
    }
    if (answerReceipts && frame.HasHeader("receipt"))
        Send(TFakeFrame("RECEIPT", {{"receipt-id", frame.Header("receipt")}}));
    if (frame.Command == "DISCONNECT" && closeOnDisconnect) Close();
}

TFakeStompBroker::TFakeStompBroker() : shared_(std::make_shared<TFakeShared>()) {}

TFakeStompBroker::~TFakeStompBroker() { Stop(); }

void TFakeStompBroker::Start(TMode mode, bool ipv6) {
    if (acceptor_.joinable()) throw std::logic_error("the fake broker is already running");
    ipv6_ = ipv6;
    {
        std::lock_guard<std::mutex> guard(shared_->mutex);
        shared_->mode = mode;
        shared_->stopping = false;
    }
    listenFd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) RaiseSystemError("socket");
    const int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t length;
    if (ipv6) {
        ::setsockopt(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *v4;
    }
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(listenFd_);
        listenFd_ = -1;
        throw std::system_error(error, std::system_category(), "fake broker listen");
    }
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    MakePipe(wakePipe_);
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

void TFakeStompBroker::AcceptLoop() {
    for (;;) {
        pollfd waits[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
        if (waits[1].revents != 0) return;
        if (waits[0].revents == 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        timeval sendTimeout{kSendTimeoutSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
        std::lock_guard<std::mutex> guard(shared_->mutex);
        if (shared_->stopping) {
            ::close(fd);
            return;
        }
        auto connection =
            std::make_shared<TFakeConnection>(static_cast<int>(shared_->connections.size()), fd, shared_.get());
        connection->thread_ = std::thread([raw = connection.get()] { raw->Run(); });
        shared_->connections.push_back(std::move(connection));
        shared_->changed.notify_all();
    }
}

void TFakeStompBroker::Stop() {
    if (!acceptor_.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(shared_->mutex);
        shared_->stopping = true;
    }
    PokePipe(wakePipe_[1]);
    acceptor_.join();
    ::close(listenFd_);
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
    listenFd_ = wakePipe_[0] = wakePipe_[1] = -1;

    std::vector<std::shared_ptr<TFakeConnection>> connections;
    {
        std::lock_guard<std::mutex> guard(shared_->mutex);
        connections = shared_->connections;
    }
    for (const auto& connection : connections) connection->Close();
    for (const auto& connection : connections)
        if (connection->thread_.joinable()) connection->thread_.join();
}

std::string TFakeStompBroker::GetUrl() const {
    return ipv6_ ? "stomp://[::1]:" + std::to_string(port_) : "stomp://127.0.0.1:" + std::to_string(port_);
}

void TFakeStompBroker::SetVersion(std::optional<std::string> version) {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    shared_->version = std::move(version);
}

void TFakeStompBroker::SetServer(const std::string& server) {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    shared_->server = server;
}

void TFakeStompBroker::SetHeartBeat(const std::string& heartBeat) {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    shared_->heartBeat = heartBeat;
}

void TFakeStompBroker::SetAnswerConnect(bool answer) {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    shared_->answerConnect = answer;
}

void TFakeStompBroker::SetAnswerReceipts(bool answer) {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    shared_->answerReceipts = answer;
}

void TFakeStompBroker::SetCloseOnDisconnect(bool close) {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    shared_->closeOnDisconnect = close;
}

void TFakeStompBroker::OnFrame(TFrameScript script) {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    shared_->frameScript = std::move(script);
}

void TFakeStompBroker::OnAccept(TAcceptScript script) {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    shared_->acceptScript = std::move(script);
}

std::vector<TFakeFrame> TFakeStompBroker::Frames() const {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    return shared_->frames;
}

size_t TFakeStompBroker::FrameCount() const {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    return shared_->frames.size();
}

TFakeFrame TFakeStompBroker::Frame(size_t index) const {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    return shared_->frames.at(index);
}

std::vector<TFakeFrame> TFakeStompBroker::FramesOf(std::string_view command) const {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    std::vector<TFakeFrame> result;
    for (const auto& frame : shared_->frames)
        if (frame.Command == command) result.push_back(frame);
    return result;
}

bool TFakeStompBroker::WaitForFrames(size_t count, int32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    return shared_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                     [&] { return shared_->frames.size() >= count; });
}

bool TFakeStompBroker::WaitForFrame(std::string_view command, size_t count, int32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    return shared_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return static_cast<size_t>(std::count_if(shared_->frames.begin(), shared_->frames.end(),
                                                 [&](const TFakeFrame& frame) { return frame.Command == command; })) >=
               count;
    });
}

size_t TFakeStompBroker::ConnectionCount() const {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    return shared_->connections.size();
}

bool TFakeStompBroker::WaitForConnections(size_t count, int32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    return shared_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                     [&] { return shared_->connections.size() >= count; });
}

std::shared_ptr<TFakeConnection> TFakeStompBroker::Connection(size_t index) const {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    return shared_->connections.at(index);
}

std::vector<std::string> TFakeStompBroker::Errors() const {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    return shared_->errors;
}

}  // namespace ostrel::testing
