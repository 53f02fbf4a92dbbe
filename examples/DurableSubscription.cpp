// A durable topic subscription: messages published while the subscriber is
// away wait at the broker for it, until the subscription is ended.
//
//   example_durable_subscription [broker-url]     (default stomp://127.0.0.1:61613)
//
// Logs in as guest with the library's default password unless the URL
// names a user and password.
#include <cstdio>
#include <exception>
#include <string>

#include <ostrel/ostrel.h>

using namespace ostrel;

int main(int argc, char* argv[]) {
    const std::string url = argc > 1 ? argv[1] : "stomp://127.0.0.1:61613";
    const std::string topicName = "ostrel-example-news";
    const std::string subscription = "ostrel-example-reader";
    const int count = 3;
    try {
        TKQConnectionFactory factory;
        factory.SetBrokerURL(url);
        const std::string run = NewGuidText();

        // The first visit makes the subscription, then the reader goes away.
        {
            const IMQContextPtr reader = factory.CreateContext();
            reader->CreateDurableSubscriber(reader->CreateTopic(topicName), subscription)->Close();
            reader->Close();  // the subscription stays at the broker
        }

        // Published while nobody reads: kept for the subscription.
        {
            const IMQContextPtr publisher = factory.CreateContext();
            const auto producer = publisher->CreateProducer()->SetDeliveryMode(TDeliveryMode::Persistent);
            producer->SetStringProperty("run", run);
            const auto topic = publisher->CreateTopic(topicName);
            for (int n = 1; n <= count; ++n) producer->Send(topic, "headline " + std::to_string(n));
            publisher->Close();
        }

        // Back again under the same name: what was published meanwhile arrives.
        const IMQContextPtr reader = factory.CreateContext();
        const auto subscriber = reader->CreateDurableSubscriber(reader->CreateTopic(topicName), subscription);
        int received = 0;
        while (received < count) {
            const auto message = std::dynamic_pointer_cast<ITextMessage>(subscriber->Receive(10000));
            if (!message) break;
            if (message->GetStringProperty("run") != run) continue;  // from an earlier, interrupted run
            ++received;
            std::printf("while away: %s\n", message->GetText().c_str());
        }
        subscriber->Close();
        // Ends the subscription: the broker drops it and what it still holds.
        reader->Unsubscribe(topicName, subscription);
        reader->Close();
        std::printf("%d of %d messages kept for the subscription\n", received, count);
        return received == count ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
