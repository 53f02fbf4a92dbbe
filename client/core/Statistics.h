#pragma once
// What a connection has done so far, as counted by the library.
#include <chrono>
#include <cstdint>

#include <ostrel/core/Export.h>

namespace ostrel {

/// A snapshot of one connection's counters, taken by
/// IConnectionStatistics::GetStatistics. The counters start at zero when the
/// connection is made and keep counting across reconnects and recoveries.
/// Each field is read on its own: the snapshot is not taken under one lock,
/// so a frame counted in one field may be missing from another.
struct TConnectionStatistics {
    /// Frames written to the broker and read from it; heart-beats are not frames.
    ///@{
    uint64_t FramesOut = 0;
    uint64_t FramesIn = 0;
    ///@}
    /// Octets of those frames: as written, and as read (command, header lines
    /// and body as decoded, with their separators).
    ///@{
    uint64_t OctetsOut = 0;
    uint64_t OctetsIn = 0;
    ///@}
    /// SEND frames written (messages sent, synchronous and asynchronous).
    uint64_t MessagesSent = 0;
    /// Messages handed to the application: to a listener or returned by a receive.
    uint64_t MessagesDelivered = 0;
    /// ACK frames written (each acknowledges one message, or with a
    /// cumulative acknowledgement all before it).
    uint64_t MessagesAcknowledged = 0;
    /// Frames written with a receipt request, and receipts that came back for them.
    ///@{
    uint64_t ReceiptsAwaited = 0;
    uint64_t ReceiptsReceived = 0;
    ///@}
    /// Time from writing such a frame to reading its RECEIPT: the sum over
    /// ReceiptsReceived (divide for the mean) and the longest.
    ///@{
    std::chrono::microseconds ReceiptLatencyTotal{0};
    std::chrono::microseconds ReceiptLatencyMax{0};
    ///@}
    /// ERROR frames read from the broker.
    uint64_t ErrorsReceived = 0;
    /// Sessions with the broker begun (CONNECTED frames read), and of them
    /// those after the first: reconnects of failover and recovery.
    ///@{
    uint64_t Connects = 0;
    uint64_t Reconnects = 0;
    ///@}
    /// Asynchronous sends written or queued whose receipt has not come yet
    /// (the fill of the send window), and the most there were at once.
    ///@{
    uint64_t OutstandingSends = 0;
    uint64_t OutstandingSendsMax = 0;
    ///@}
    /// When the last frame from the broker was read; the epoch before the first.
    std::chrono::system_clock::time_point LastFrameIn{};
};

/// The statistics of a connection. Offered by connections and contexts
/// (std::dynamic_pointer_cast); may be read at any time, from any thread,
/// also after the connection was closed.
class OSTREL_EXPORT IConnectionStatistics {
public:
    virtual ~IConnectionStatistics() = default;
    /// The counters now.
    virtual TConnectionStatistics GetStatistics() const = 0;
};

}  // namespace ostrel
