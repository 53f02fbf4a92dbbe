#pragma once
// A scripted fake STOMP broker for tests, listening on 127.0.0.1 (or ::1) on an
// ephemeral port. It records every frame a client writes and answers like a
// small broker: CONNECT/STOMP gets CONNECTED, a frame with a "receipt" header
// gets RECEIPT, DISCONNECT closes the connection. Tests script anything else:
// a callback per received frame that may send frames or raw bytes, stay
// silent or close the socket; heart-beat line feeds on a period; broken frames.
//
// It parses frames with a small parser of its own and records header names and
// values exactly as written (no unescaping; a CR ending a line is dropped), so
// tests see the wire. In raw mode nothing is parsed or answered: tests drive
// each connection's bytes themselves.
//
// Threads: one accept thread and one thread per connection; scripts run on the
// connection's thread. Every public operation may be called from any thread.
// Stop (also run by the destructor) closes every connection and joins every
// thread, so nothing outlives the broker object.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::testing {

struct TFakeFrame {
    TFakeFrame() = default;
    explicit TFakeFrame(std::string command, std::vector<std::pair<std::string, std::string>> headers = {},
                        std::string body = {})
        : Command(std::move(command)), Headers(std::move(headers)), Body(std::move(body)) {}

    std::string Command;
    std::vector<std::pair<std::string, std::string>> Headers;  // in wire order
    std::string Body;
    std::string Raw;      // recorded frames: the bytes as received, through the NUL
    int Connection = -1;  // recorded frames: index of the connection it came on

    // Value of the first header with this name (case-sensitive); "" when absent.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
    std::vector<std::string> HeaderNames() const;
};

// command LF, "name:value" LF per header as given, LF, body, NUL, LF. Adds a
// "content-length" header when the body is not empty and none is given,
// unless addContentLength is false.
std::string EncodeFakeFrame(const TFakeFrame& frame, bool addContentLength = true);

struct TFakeShared;

// One accepted client connection. It stays readable after its broker is gone.
class TFakeConnection {
public:
    TFakeConnection(int index, int fd, TFakeShared* shared);
    ~TFakeConnection();
    TFakeConnection(const TFakeConnection&) = delete;
    TFakeConnection& operator=(const TFakeConnection&) = delete;

    int GetIndex() const { return index_; }

    // Both return false when the bytes could not all be written.
    bool Send(const TFakeFrame& frame, bool addContentLength = true);
    bool SendRaw(std::string_view bytes);
    // A line feed every period until StopHeartbeats or the connection ends;
    // the first one after firstAfterMs when that is given (ActiveMQ's comes
    // two periods after CONNECTED).
    void StartHeartbeats(int32_t periodMs, int32_t firstAfterMs = 0);
    void StopHeartbeats();
    // Closes the socket (the client sees the end of the stream) and ends
    // the connection's thread. Safe from a script.
    void Close();

    bool IsClosed() const;
    // Until the connection has ended (closed by the client, Close or Stop).
    bool WaitClosed(int32_t timeoutMs = 10000) const;
    // Every byte the client has written.
    std::string Received() const;
    bool WaitReceived(size_t byteCount, int32_t timeoutMs = 10000) const;
    // Line feeds the client sent between frames.
    int HeartbeatsReceived() const;

private:
    friend class TFakeStompBroker;
    void Run();
    void Wake();
    bool Parse(std::string& pending);
    void Answer(const TFakeFrame& frame);
    void Finish();

    const int index_;
    TFakeShared* const shared_;  // the broker's state; used only by the thread, which
                                 // the broker joins before it goes
    int wakePipe_[2];            // wakes the connection's thread
    std::atomic<bool> closeRequested_{false};
    std::atomic<int32_t> heartbeatPeriod_{0};
    std::atomic<int32_t> firstHeartbeatAfter_{0};

    mutable std::mutex writeLock_;  // guards fd_ for writers and Close
    int fd_;                        // -1 once the thread has closed it

    mutable std::mutex stateLock_;
    mutable std::condition_variable stateChanged_;
    std::string received_;
    int heartbeatsReceived_ = 0;
    bool closed_ = false;

    std::thread thread_;
};

class TFakeStompBroker {
public:
    enum class TMode { Stomp, Raw };
    // Runs for every received frame (after it is recorded). Return true when
    // the script has answered (or chosen silence): the default answer is skipped.
    using TFrameScript = std::function<bool(TFakeConnection&, const TFakeFrame&)>;
    // Runs on the connection's thread as soon as a client is accepted.
    using TAcceptScript = std::function<void(TFakeConnection&)>;

    TFakeStompBroker();
    ~TFakeStompBroker();
    TFakeStompBroker(const TFakeStompBroker&) = delete;
    TFakeStompBroker& operator=(const TFakeStompBroker&) = delete;

    void Start(TMode mode = TMode::Stomp, bool ipv6 = false);
    void Stop();
    uint16_t GetPort() const { return port_; }
    std::string GetHost() const { return ipv6_ ? "::1" : "127.0.0.1"; }
    // stomp://127.0.0.1:PORT, or stomp://[::1]:PORT
    std::string GetUrl() const;

    // The CONNECTED answer. Version: unset picks the highest of 1.0, 1.1, 1.2
    // the client accepts (no "version" header for 1.0); "" sends none; any
    // other text is sent as it is. Server and heart-beat: "" sends none.
    void SetVersion(std::optional<std::string> version);
    void SetServer(const std::string& server);        // default "RabbitMQ/3.10.8"
    void SetHeartBeat(const std::string& heartBeat);  // default "0,0"
    // Silences: no CONNECTED, no RECEIPT.
    void SetAnswerConnect(bool answer);
    void SetAnswerReceipts(bool answer);
    void SetCloseOnDisconnect(bool close);  // default true, as brokers do
    void OnFrame(TFrameScript script);
    void OnAccept(TAcceptScript script);

    std::vector<TFakeFrame> Frames() const;
    size_t FrameCount() const;
    // Raises std::out_of_range when there is no such frame.
    TFakeFrame Frame(size_t index) const;
    std::vector<TFakeFrame> FramesOf(std::string_view command) const;
    // Until at least count frames (of the command) were received; false on time-out.
    bool WaitForFrames(size_t count, int32_t timeoutMs = 10000) const;
    bool WaitForFrame(std::string_view command, size_t count = 1, int32_t timeoutMs = 10000) const;

    size_t ConnectionCount() const;
    bool WaitForConnections(size_t count, int32_t timeoutMs = 10000) const;
    // Raises std::out_of_range when there is no such connection.
    std::shared_ptr<TFakeConnection> Connection(size_t index) const;
    // Malformed input from clients, one text per problem.
    std::vector<std::string> Errors() const;

private:
    void AcceptLoop();

    std::shared_ptr<TFakeShared> shared_;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    bool ipv6_ = false;
    std::thread acceptor_;
};

}  // namespace ostrel::testing
