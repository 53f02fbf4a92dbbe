#pragma once
// The counters behind TConnectionStatistics: relaxed atomics, bumped by any
// thread of the connection, read by any thread.
#include <atomic>
#include <chrono>
#include <cstdint>

#include <ostrel/core/Statistics.h>

namespace ostrel {

class TStatisticsCounters {
public:
    using TCounter = std::atomic<uint64_t>;

    static void Add(TCounter& counter, uint64_t amount = 1) { counter.fetch_add(amount, std::memory_order_relaxed); }

    void FrameOut(uint64_t octets) {
        Add(FramesOut);
        Add(OctetsOut, octets);
    }
    void FrameIn(uint64_t octets) {
        Add(FramesIn);
        Add(OctetsIn, octets);
        LastFrameIn.store(std::chrono::system_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    void ReceiptIn(std::chrono::steady_clock::duration latency) {
        const auto us = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(latency).count());
        Add(ReceiptsReceived);
        Add(ReceiptLatencyTotalUs, us);
        RaiseTo(ReceiptLatencyMaxUs, us);
    }
    void Outstanding(uint64_t count) {
        OutstandingSends.store(count, std::memory_order_relaxed);
        RaiseTo(OutstandingSendsMax, count);
    }

    TConnectionStatistics Snapshot() const {
        auto get = [](const TCounter& counter) { return counter.load(std::memory_order_relaxed); };
        TConnectionStatistics result;
        result.FramesOut = get(FramesOut);
        result.FramesIn = get(FramesIn);
        result.OctetsOut = get(OctetsOut);
        result.OctetsIn = get(OctetsIn);
        result.MessagesSent = get(MessagesSent);
        result.MessagesDelivered = get(MessagesDelivered);
        result.MessagesAcknowledged = get(MessagesAcknowledged);
        result.ReceiptsAwaited = get(ReceiptsAwaited);
        result.ReceiptsReceived = get(ReceiptsReceived);
        result.ReceiptLatencyTotal = std::chrono::microseconds(get(ReceiptLatencyTotalUs));
        result.ReceiptLatencyMax = std::chrono::microseconds(get(ReceiptLatencyMaxUs));
        result.ErrorsReceived = get(ErrorsReceived);
        result.Connects = get(Connects);
        result.Reconnects = result.Connects > 0 ? result.Connects - 1 : 0;
        result.OutstandingSends = get(OutstandingSends);
        result.OutstandingSendsMax = get(OutstandingSendsMax);
        result.LastFrameIn = std::chrono::system_clock::time_point(
            std::chrono::system_clock::duration(LastFrameIn.load(std::memory_order_relaxed)));
        return result;
    }

    TCounter FramesOut{0}, FramesIn{0}, OctetsOut{0}, OctetsIn{0};
    TCounter MessagesSent{0}, MessagesDelivered{0}, MessagesAcknowledged{0};
    TCounter ReceiptsAwaited{0}, ReceiptsReceived{0}, ReceiptLatencyTotalUs{0}, ReceiptLatencyMaxUs{0};
    TCounter ErrorsReceived{0}, Connects{0}, OutstandingSends{0}, OutstandingSendsMax{0};
    std::atomic<std::chrono::system_clock::rep> LastFrameIn{0};

private:
    static void RaiseTo(TCounter& counter, uint64_t value) {
        uint64_t seen = counter.load(std::memory_order_relaxed);
        while (seen < value && !counter.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
        }
    }
};

}  // namespace ostrel
