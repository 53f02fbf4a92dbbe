// Confirmed publishing without waiting: sends persistent messages with a
// completion listener, so that many receipts are awaited at once, and reports
// how each send ended once all are settled.
//
//   example_async_publish [broker-url] [queue] [count]
//                         (defaults stomp://127.0.0.1:61613, ostrel-example-async, 1000)
//
// Logs in as guest with the library's default password unless the URL
// names a user and password.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>

#include <ostrel/ostrel.h>

using namespace ostrel;

namespace {

// Counts how the sends ended; runs where the connection dispatches frames.
class TConfirmations : public ICompletionListener {
public:
    void OnCompletion(const IMessagePtr&) override { Settle(true, nullptr); }
    void OnException(const IMessagePtr&, const EMQException& error) override { Settle(false, error.what()); }

    // Waits until count sends are settled; false when the time ran out.
    bool WaitFor(size_t count, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return settled_.wait_for(lock, limit, [&] { return confirmed_ + failed_ >= count; });
    }
    size_t Confirmed() {
        std::lock_guard lock(mutex_);
        return confirmed_;
    }
    size_t Failed() {
        std::lock_guard lock(mutex_);
        return failed_;
    }

private:
    void Settle(bool confirmed, const char* reason) {
        std::lock_guard lock(mutex_);
        if (confirmed) {
            ++confirmed_;
        } else {
            ++failed_;
            std::fprintf(stderr, "not confirmed: %s\n", reason);
        }
        settled_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable settled_;
    size_t confirmed_ = 0;
    size_t failed_ = 0;
};

}  // namespace

int main(int argc, char* argv[]) {
    const std::string url = argc > 1 ? argv[1] : "stomp://127.0.0.1:61613";
    const std::string queueName = argc > 2 ? argv[2] : "ostrel-example-async";
    const size_t count = argc > 3 ? std::stoul(argv[3]) : 1000;
    try {
        TKQConnectionFactory factory;
        factory.SetBrokerURL(url);
        const IConnectionPtr connection = factory.CreateConnection();
        connection->Start();
        const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        const auto producer = session->CreateProducer(session->CreateQueue(queueName));
        producer->SetDeliveryMode(TDeliveryMode::Persistent);

        const auto confirmations = std::make_shared<TConfirmations>();
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 1; i <= count; ++i) {
            // Returns once the frame is written; only a full window waits.
            producer->Send(session->CreateTextMessage("event " + std::to_string(i)), confirmations);
        }
        const auto written = std::chrono::steady_clock::now();
        const bool settled = confirmations->WaitFor(count, std::chrono::seconds(60));
        const auto done = std::chrono::steady_clock::now();
        const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
        std::printf("%zu sends written in %lld ms; %zu confirmed, %zu failed after %lld ms\n", count,
                    static_cast<long long>(ms(written - start)), confirmations->Confirmed(),
                    confirmations->Failed(), static_cast<long long>(ms(done - start)));
        // Close waits for any completion still to come.
        connection->Close();
        return settled && confirmations->Confirmed() == count ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
