// Watching what the library does: installs a log sink for connection events
// (frame traces too with --frames), sends and receives a few messages, and
// prints the connection's statistics at the end.
//
//   example_log_statistics [broker-url] [queue] [count] [--frames]
//                          (defaults stomp://127.0.0.1:61613, ostrel-example-log, 10)
//
// Logs in as guest with the library's default password unless the URL
// names a user and password; the log shows neither password.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include <ostrel/ostrel.h>

using namespace ostrel;

namespace {

void PrintStatistics(const TConnectionStatistics& s) {
    const auto mean =
        s.ReceiptsReceived ? s.ReceiptLatencyTotal.count() / static_cast<long long>(s.ReceiptsReceived) : 0;
    const std::time_t last = std::chrono::system_clock::to_time_t(s.LastFrameIn);
    char when[32] = "never";
    if (s.FramesIn > 0) std::strftime(when, sizeof when, "%H:%M:%S", std::localtime(&last));
    std::printf("frames out %llu (%llu octets), in %llu (%llu octets)\n", static_cast<unsigned long long>(s.FramesOut),
                static_cast<unsigned long long>(s.OctetsOut), static_cast<unsigned long long>(s.FramesIn),
                static_cast<unsigned long long>(s.OctetsIn));
    std::printf("messages sent %llu, delivered %llu, acknowledged %llu\n",
                static_cast<unsigned long long>(s.MessagesSent), static_cast<unsigned long long>(s.MessagesDelivered),
                static_cast<unsigned long long>(s.MessagesAcknowledged));
    std::printf("receipts awaited %llu, received %llu, latency mean %lld us, max %lld us\n",
                static_cast<unsigned long long>(s.ReceiptsAwaited), static_cast<unsigned long long>(s.ReceiptsReceived),
                static_cast<long long>(mean), static_cast<long long>(s.ReceiptLatencyMax.count()));
    std::printf("connects %llu, reconnects %llu, errors %llu, outstanding sends %llu (at most %llu), last frame %s\n",
                static_cast<unsigned long long>(s.Connects), static_cast<unsigned long long>(s.Reconnects),
                static_cast<unsigned long long>(s.ErrorsReceived), static_cast<unsigned long long>(s.OutstandingSends),
                static_cast<unsigned long long>(s.OutstandingSendsMax), when);
}

// Counts the confirmed sends; runs where the connection dispatches frames.
class TConfirmations : public ICompletionListener {
public:
    void OnCompletion(const IMessagePtr&) override {}
    void OnException(const IMessagePtr&, const EMQException& error) override {
        std::fprintf(stderr, "not confirmed: %s\n", error.what());
    }
};

}  // namespace

int main(int argc, char* argv[]) {
    const std::string url = argc > 1 ? argv[1] : "stomp://127.0.0.1:61613";
    const std::string queueName = argc > 2 ? argv[2] : "ostrel-example-log";
    const int count = argc > 3 ? std::stoi(argv[3]) : 10;
    const bool frames = argc > 4 && std::string_view(argv[4]) == "--frames";

    // Records come from several threads at once; the sink serialises its output.
    static std::mutex output;
    SetLogSink(frames ? TLogLevel::Frame : TLogLevel::Connection, [](TLogLevel level, std::string_view text) {
        std::lock_guard lock(output);
        std::printf("log [%s] %.*s\n", LogLevelName(level), static_cast<int>(text.size()), text.data());
    });
    try {
        TKQConnectionFactory factory;
        factory.SetBrokerURL(url);
        const IConnectionPtr connection = factory.CreateConnection();
        connection->Start();
        const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::ClientAcknowledge);
        const auto queue = session->CreateQueue(queueName);
        const auto consumer = session->CreateConsumer(queue);
        const auto producer = session->CreateProducer(queue);
        const auto confirmations = std::make_shared<TConfirmations>();
        for (int i = 1; i <= count; ++i)
            producer->Send(session->CreateTextMessage("event " + std::to_string(i)), confirmations);
        int received = 0;
        IMessagePtr last;
        while (received < count && (last = consumer->Receive(5000))) ++received;
        if (last) last->Acknowledge();
        connection->Close();
        // The statistics stay readable once the connection is closed.
        const auto statistics = std::dynamic_pointer_cast<IConnectionStatistics>(connection);
        {
            std::lock_guard lock(output);
            std::printf("received %d of %d\n", received, count);
            PrintStatistics(statistics->GetStatistics());
        }
        ClearLogSink();
        return received == count ? 0 : 1;
    } catch (const std::exception& e) {
        ClearLogSink();
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
