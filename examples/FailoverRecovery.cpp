// Connects through a failover list with automatic recovery, then sends a
// numbered message every 100 ms and receives them with a listener. Lose the
// broker connection meanwhile (restart the broker, or close the connection
// from its management tools): the connection reconnects by itself, the
// consumer subscribes again, and every message still arrives.
//
//   example_failover_recovery URL [COUNT]      (COUNT messages, default 50)
//
// URL: a failover list with recovery, for instance
//   failover:(stomp://127.0.0.1:61613,stomp://127.0.0.1:61614)?randomize=false&recovery=true
// Logs in as guest with the library's default password unless a member names a user.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <ostrel/ostrel.h>

using namespace ostrel;

namespace {

// Hears the loss and the recovery; runs on whichever thread found it.
class TConnectionEvents : public IExceptionListener {
public:
    void OnException(const EMQException& error) override {
        if (dynamic_cast<const EKQConnectionRecovered*>(&error)) ++recoveries_;
        std::printf("connection event: %s\n", error.what());
    }
    int Recoveries() const { return recoveries_.load(); }

private:
    std::atomic<int> recoveries_{0};
};

// Collects the numbers of this run's messages; runs on the receive thread.
class TCollector : public IMessageListener {
public:
    explicit TCollector(std::string run) : run_(std::move(run)) {}

    void OnMessage(const IMessagePtr& message) override {
        if (message->GetStringProperty("run") != run_) return;  // left over from an earlier run
        std::lock_guard lock(mutex_);
        numbers_.insert(message->GetIntProperty("n"));
        changed_.notify_all();
    }

    size_t WaitFor(size_t count, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return numbers_.size() >= count; });
        return numbers_.size();
    }

private:
    const std::string run_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<int32_t> numbers_;
};

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: example_failover_recovery 'failover:(URL,URL)?recovery=true' [COUNT]\n");
        return 2;
    }
    const int count = argc > 2 ? std::stoi(argv[2]) : 50;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it happens, also into a file
    try {
        TKQConnectionFactory factory;
        factory.SetBrokerURL(argv[1]);
        factory.SetSendTimeout(30000);  // a send waits this long for a recovery under way

        const auto events = std::make_shared<TConnectionEvents>();
        const IMQContextPtr receiving = factory.CreateContext();
        const IMQContextPtr sending = factory.CreateContext();
        for (const IMQContextPtr& context : {receiving, sending}) {
            // Failover lists are followed only when asked, before connecting.
            std::dynamic_pointer_cast<IFailoverOption>(context)->SetEnableFailoverProtocol(true);
            std::dynamic_pointer_cast<IExceptionListenerSupport>(context)->SetExceptionListener(events);
        }

        const std::string run = NewGuidText();
        const auto queue = receiving->CreateQueue("ostrel-example-failover");
        const auto collector = std::make_shared<TCollector>(run);
        const auto consumer = receiving->CreateConsumer(queue);  // connects through the list
        consumer->SetMessageListener(collector);
        std::printf("connected to %s\n", std::dynamic_pointer_cast<IConnectionInfo>(receiving)->GetServer().c_str());

        // Persistent: each send returns once the broker has the message, so a
        // send cut off by a loss raises instead of being lost unseen.
        const auto producer = sending->CreateProducer()->SetDeliveryMode(TDeliveryMode::Persistent);
        producer->SetStringProperty("run", run);
        int sent = 0;
        for (int n = 1; n <= count; ++n) {
            producer->SetIntProperty("n", n);
            try {
                producer->Send(queue, "message " + std::to_string(n));
                ++sent;
            } catch (const EMQException& e) {
                // Cut off by the loss: the broker may or may not have it, and
                // the next send waits for the recovery.
                std::printf("send %d not confirmed: %s\n", n, e.what());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }

        const size_t received = collector->WaitFor(static_cast<size_t>(sent), std::chrono::seconds(30));
        std::printf("sent %d, received %zu distinct messages, %d recoveries\n", sent, received, events->Recoveries());
        consumer->Close();
        sending->Close();
        receiving->Close();
        return received >= static_cast<size_t>(sent) ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
