// Reads a RabbitMQ stream from a chosen offset: appends five events to a
// stream queue, finds the offset of the first one, then reads the stream again
// from two events later, as a projection resuming from its last position does.
//
//   example_stream_offset [broker-url] [stream]
//                         (defaults stomp://127.0.0.1:61613, ostrel-example-stream)
//
// Logs in as guest with the library's default password unless the URL
// names a user and password.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <ostrel/ostrel.h>

using namespace ostrel;

namespace {

// The stream queue read from start ("first", "last", "next" or "offset=N"):
// the options after "?" become headers of the SUBSCRIBE. A stream is read with
// individual acknowledgements and a bound on what the broker sends ahead.
std::string StreamFrom(const std::string& stream, const std::string& start) {
    return stream + "?x-queue-type=stream&x-stream-offset=" + start + "&prefetch-count=50";
}

struct TEvent {
    int64_t Offset = 0;
    std::string Text;
};

// This run's events from start on, until count arrived or 10 s passed.
std::vector<TEvent> Read(const ISessionPtr& session, const std::string& stream, const std::string& start,
                         const std::string& run, size_t count) {
    const auto consumer = session->CreateConsumer(session->CreateQueue(StreamFrom(stream, start)));
    std::vector<TEvent> events;
    while (events.size() < count) {
        const auto message = std::dynamic_pointer_cast<ITextMessage>(consumer->Receive(10000));
        if (!message) break;
        message->Acknowledge();
        // Every stream message carries its offset.
        if (message->GetStringProperty("run") == run)
            events.push_back({std::stoll(message->GetStringProperty("x-stream-offset")), message->GetText()});
    }
    consumer->Close();
    return events;
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::string url = argc > 1 ? argv[1] : "stomp://127.0.0.1:61613";
    const std::string stream = argc > 2 ? argv[2] : "ostrel-example-stream";
    const size_t count = 5;
    try {
        TKQConnectionFactory factory;
        factory.SetBrokerURL(url);
        const IConnectionPtr connection = factory.CreateConnection();
        connection->Start();
        const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::ClientIndividualAcknowledge);

        // Appending: the property declares the queue as a stream on first use.
        const std::string run = NewGuidText();
        const auto producer = session->CreateProducer(session->CreateQueue(stream));
        producer->SetDeliveryMode(TDeliveryMode::Persistent);
        for (size_t n = 1; n <= count; ++n) {
            const auto event = session->CreateTextMessage("type=deposit;amount=" + std::to_string(100 * n));
            event->SetStringProperty("x-queue-type", "stream");
            event->SetStringProperty("run", run);
            producer->Send(event);
        }

        // The stream keeps every earlier run too: read from the start to find ours.
        const std::vector<TEvent> all = Read(session, stream, "first", run, count);
        if (all.size() != count) {
            std::fprintf(stderr, "read %zu of the %zu events from the first offset\n", all.size(), count);
            return 1;
        }
        std::printf("appended at offsets %lld to %lld\n", static_cast<long long>(all.front().Offset),
                    static_cast<long long>(all.back().Offset));

        // Resuming after the second event: the third one comes first.
        const int64_t resume = all[2].Offset;
        const std::vector<TEvent> tail = Read(session, stream, "offset=" + std::to_string(resume), run, count - 2);
        for (const TEvent& event : tail)
            std::printf("from offset %lld: %lld %s\n", static_cast<long long>(resume),
                        static_cast<long long>(event.Offset), event.Text.c_str());
        connection->Close();
        return tail.size() == count - 2 && tail.front().Offset == resume ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
