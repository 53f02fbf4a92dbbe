#pragma once
// TKQTcpClient: one TCP client connection (POSIX sockets and poll()) that
// only moves bytes. It is the byte stream under the TCP communication
// adapter: connect with a time-out, buffer what arrives for the frame reader
// (BufferedInput, Consume), wait for input or a wake-up, write whole frames
// within a deadline, and notice a closed peer. What the bytes mean is not its
// business.
//
// Threads: one reader thread and writer threads may use an object at the
// same time, and nothing else is shared.
//   - Reader: WaitForInputOrWake, BufferedInput, Consume, InputBufferIsEmpty,
//     CheckForDataOnSource, CheckForDisconnect, WriteDeferred (the reader
//     defers, as it is the reader that flushes before it waits for input).
//   - Writers: Write, Get/SetSendTimeout, IsWriteBroken. Writes take the
//     connection's write lock, one at a time; a writer waits for it within
//     its own deadline.
//   - Any thread: TryWrite (it never waits for the writer),
//     UnreadSystemInput, PeerHasClosed and SystemReceiveBuffer.
//   - Any thread: FlushDeferredWrites. Sending takes the connection's write
//     lock, so deferred bytes, which a read may flush, never interleave with
//     a write.
//   - Any thread: Disconnect, IsConnected. Disconnect shuts the socket down,
//     which wakes a reader or writer blocked on it; the descriptor itself is
//     closed only when the last operation using it has returned, so it is
//     never reused under a thread that still polls it.
//   - Connect, CloseGracefully and the connect settings (host, port, IP
//     version, connect time-out, TLS) belong to the owner while no reader or
//     writer is busy.
//
// Time-outs are milliseconds. 0 means "do not wait"; kTimeoutInfinite (any
// negative value) waits without limit.
// Writing to a peer that has closed raises an error; it never raises SIGPIPE.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <ostrel/transport/KQTcpErrors.h>
#include <ostrel/transport/KQTlsSession.h>

namespace ostrel {

enum class TKQIPVersion { IPv4 = 4, IPv6 = 6 };

// A descriptor that wakes a thread waiting in poll(): Signal makes it
// readable until Clear. Any thread.
class TKQWakeEvent {
public:
    TKQWakeEvent();
    ~TKQWakeEvent();
    TKQWakeEvent(const TKQWakeEvent&) = delete;
    TKQWakeEvent& operator=(const TKQWakeEvent&) = delete;
    int Descriptor() const { return fd_; }
    void Signal();
    // Whether it was signalled; it is not any more.
    bool Clear();

private:
    int fd_;
};

class TKQTcpClient {
public:
    static constexpr int32_t kTimeoutInfinite = -2;
    // A broker that reads nothing (RabbitMQ under a memory or disk alarm,
    // say) fails a write after this long.
    static constexpr int32_t kDefaultSendTimeout = 30000;

    TKQTcpClient();
    ~TKQTcpClient();
    TKQTcpClient(const TKQTcpClient&) = delete;
    TKQTcpClient& operator=(const TKQTcpClient&) = delete;

    // The connect target. An IPv6 host is given without brackets.
    const std::string& GetHost() const { return host_; }
    void SetHost(const std::string& host) { host_ = host; }
    int32_t GetPort() const { return port_; }
    void SetPort(int32_t port) { port_ = port; }
    TKQIPVersion GetIPVersion() const { return ipVersion_; }
    void SetIPVersion(TKQIPVersion version) { ipVersion_ = version; }
    // Bounds the whole of Connect (every address tried); 0 leaves it to the OS.
    int32_t GetConnectTimeout() const { return connectTimeout_; }
    void SetConnectTimeout(int32_t ms) { connectTimeout_ = ms; }

    // TLS for the connections made from now on (off by default).
    const TKQTlsOptions& GetTls() const { return tls_; }
    void SetTls(TKQTlsOptions options) { tls_ = std::move(options); }

    // Opens the connection (Nagle's algorithm off) or raises ETcpConnectError
    // naming host, port and the OS error. With TLS on, the handshake (and the
    // broker's verification) completes within the connect time-out before
    // Connect returns, so nothing is sent before it succeeded; a failure
    // raises ETcpTlsError, TLS options that cannot be used raise
    // EConfigurationException before anything connects. Raises ETcpError
    // when already connected;
    // a connection the peer has closed is dropped and replaced.
    void Connect();
    // Closes the connection; harmless when not connected.
    void Disconnect();
    // A socket is open and neither end of stream nor an error has been seen.
    bool IsConnected() const;

    // How long one Write may take in all, in ms: waiting for another
    // writer, and until the last byte is with the system (0 = no limit;
    // kDefaultSendTimeout until set). Kept for later connections too, and
    // set as SO_SNDTIMEO, which Get reads back from the socket while connected.
    void SetSendTimeout(int32_t ms);
    int32_t GetSendTimeout() const;
    // Writes all bytes or raises (ETcpWriteTimeout, ETcpSocketError,
    // ETcpNotConnected). Once a write broke off after part of the data went
    // out, later writes raise too: the byte stream is no longer whole.
    void Write(std::string_view data);
    // Keeps data to go out with the next write instead of writing it now, so
    // that a reader answering a burst of input frame by frame makes one
    // system call for all its answers. Deferred bytes keep their order with
    // every write and are flushed by the next Write, by FlushDeferredWrites,
    // before any read waits for the socket, once they reach 64 KiB, and (as
    // far as the socket takes them at once) by Disconnect. Raises as Write
    // does when the stream is closed or broken; a later failure to flush them
    // breaks the stream, so the next Write raises.
    void WriteDeferred(std::string_view data);
    // Writes the deferred bytes now when they have waited at least minAgeMs
    // (0: whatever their age). Raises as Write does.
    void FlushDeferredWrites(int32_t minAgeMs = 0);
    // Writes data unless a write is under way or the system could not take
    // it at once (the peer reads nothing); false when nothing was written.
    // Never waits. Raises as Write does.
    bool TryWrite(std::string_view data);
    // The bytes the system has received that no read has taken yet (not
    // counting what the reader buffered); -1 when not connected.
    int64_t UnreadSystemInput() const;
    // Whether the peer has shut its side of the stream, or the stream failed;
    // unread bytes it sent before may still be buffered. Looks at the socket
    // without reading; any thread. False when not connected.
    bool PeerHasClosed() const;
    // The size of the system's receive buffer (SO_RCVBUF); -1 when not connected.
    int64_t SystemReceiveBuffer() const;
    // A write broke off after part of its data went out (writer only).
    bool IsWriteBroken() const;

    // No received bytes wait in the buffer.
    bool InputBufferIsEmpty() const;
    // Waits up to timeoutMs for bytes from the socket and buffers them; true
    // when some arrived. A closed or failed connection gives false.
    bool CheckForDataOnSource(int32_t timeoutMs);
    // True when the connection is closed (by the peer, by an error or by
    // Disconnect). With an empty buffer it looks at the socket without waiting;
    // otherwise it goes by what earlier reads found, as the buffered bytes come
    // first anyway. With raiseIfDisconnected it raises instead
    // (ETcpConnClosedGracefully, ETcpSocketError or ETcpNotConnected), but
    // only once the buffer is drained unless ignoreBuffer is set.
    bool CheckForDisconnect(bool raiseIfDisconnected = true, bool ignoreBuffer = false);

    // Reader: waits up to timeoutMs until bytes are buffered or the stream
    // has ended (true: a read will not wait for the socket), or until wakeFd
    // (any pollable descriptor, -1 for none) turns readable (false, as on a
    // time-out). Deferred writes go out first.
    bool WaitForInputOrWake(int wakeFd, int32_t timeoutMs);
    // Reader: the bytes buffered and not yet consumed, as they arrived; valid
    // until the next call that reads from the socket or consumes.
    std::string_view BufferedInput() const;
    // Reader: takes count bytes off the front of BufferedInput.
    void Consume(size_t count);

    // Ends the connection without losing what was written: deferred bytes
    // go out, the write side is shut (the peer reads to the end of what was
    // sent and sees the end of the stream), input is read and dropped until
    // the peer closes too or timeoutMs pass, and then the socket is closed.
    // Closing with unread input instead would send a reset, and the peer's
    // system would drop what the peer had not read yet. Owner only, with no
    // reader busy; harmless when not connected.
    void CloseGracefully(int32_t timeoutMs);

private:
    struct TSocket;
    class TDeadline;

    std::shared_ptr<TSocket> Current() const;
    std::shared_ptr<TSocket> Peek() const;
    // The send time-out for a deadline: -1 when there is none.
    int32_t SendTimeoutOrNone() const;
    bool Fill(TSocket& socket, const TDeadline& deadline);
    static void SendAll(TSocket& socket, std::string_view data, int flags);
    static void SendRaw(TSocket& socket, std::string_view data, int flags);
    static void SendTlsOutput(TSocket& socket, int flags);
    static void Handshake(TSocket& socket, const TDeadline& deadline, int32_t connectTimeout);
    bool FillTls(TSocket& socket, const TDeadline& deadline);
    size_t Receive(TSocket& socket, char* buffer, size_t size, const TDeadline& deadline) const;
    static void SendDeferred(TSocket& socket, int flags);
    static void TryFlushDeferred(TSocket& socket, int flags);
    [[noreturn]] void RaiseClosed(const TSocket& socket) const;

    std::string host_;
    int32_t port_ = 0;
    TKQIPVersion ipVersion_ = TKQIPVersion::IPv4;
    int32_t connectTimeout_ = 0;
    // Read by the reader (WriteDeferred) and by TryWrite as well.
    std::atomic<int32_t> sendTimeout_{kDefaultSendTimeout};
    TKQTlsOptions tls_;

    mutable std::mutex socketLock_;  // guards socket_ (the pointer, not the socket)
    std::shared_ptr<TSocket> socket_;
};

}  // namespace ostrel
