// Sends a few text messages to a queue and receives them with a message
// listener, using the simplified context interface.
//
//   example_queue_context [broker-url]     (default stomp://127.0.0.1:61613)
//
// Logs in as guest with the library's default password unless the URL
// names a user and password.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include <ostrel/ostrel.h>

using namespace ostrel;

namespace {

// Collects the texts of the messages of this run; runs on the receive thread.
class TCollector : public IMessageListener {
public:
    TCollector(std::string run, size_t expected) : run_(std::move(run)), expected_(expected) {}

    void OnMessage(const IMessagePtr& message) override {
        const auto text = std::dynamic_pointer_cast<ITextMessage>(message);
        // A queue may still hold messages of an earlier, interrupted run.
        if (!text || text->GetStringProperty("run") != run_) return;
        std::lock_guard lock(mutex_);
        texts_.push_back(text->GetText());
        changed_.notify_all();
    }

    // The texts received, once all arrived or the time is up.
    std::vector<std::string> Wait(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return texts_.size() >= expected_; });
        return texts_;
    }

private:
    const std::string run_;
    const size_t expected_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
};

}  // namespace

int main(int argc, char* argv[]) {
    const std::string url = argc > 1 ? argv[1] : "stomp://127.0.0.1:61613";
    const size_t count = 5;
    try {
        TKQConnectionFactory factory;
        factory.SetBrokerURL(url);

        // One context receives, another sends: each is a connection with one session.
        const IMQContextPtr receiving = factory.CreateContext();
        const IMQContextPtr sending = factory.CreateContext();
        const auto queue = receiving->CreateQueue("ostrel-example");

        const std::string run = NewGuidText();
        const auto collector = std::make_shared<TCollector>(run, count);
        const auto consumer = receiving->CreateConsumer(queue);  // connects and subscribes
        consumer->SetMessageListener(collector);

        const auto producer = sending->CreateProducer();  // connects
        producer->SetStringProperty("run", run);          // goes onto every message
        for (size_t i = 1; i <= count; ++i) producer->Send(queue, "message " + std::to_string(i));

        const std::vector<std::string> texts = collector->Wait(std::chrono::seconds(10));
        for (const std::string& text : texts) std::printf("received: %s\n", text.c_str());

        consumer->Close();
        sending->Close();
        receiving->Close();
        if (texts.size() != count) {
            std::fprintf(stderr, "received %zu of %zu messages\n", texts.size(), count);
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
