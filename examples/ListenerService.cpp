// A service without a GUI: a message listener handles a queue on the
// connection's receive thread until the process is asked to stop (Ctrl-C,
// SIGINT, or SIGTERM), then the connection is closed cleanly: the listener
// finishes the message it is in, nothing more is delivered, and messages not
// yet handed over stay at the broker.
//
//   example_listener [broker-url] [queue]   (defaults stomp://127.0.0.1:61613, ostrel-example-work)
//
// Logs in as guest with the library's default password unless the URL
// names a user and password.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>

#include <ostrel/ostrel.h>

using namespace ostrel;

namespace {

// Runs on the receive thread, one message at a time.
class TWorker : public IMessageListener {
public:
    void OnMessage(const IMessagePtr& message) override {
        const auto text = std::dynamic_pointer_cast<ITextMessage>(message);
        std::printf("handled: %s\n", text ? text->GetText().c_str() : "(not a text message)");
        std::fflush(stdout);
        ++handled_;
    }
    int Handled() const { return handled_.load(); }

private:
    std::atomic<int> handled_{0};
};

// Connection trouble reaches the application here, not through a call.
class TTrouble : public IExceptionListener {
public:
    void OnException(const EMQException& error) override { std::fprintf(stderr, "connection: %s\n", error.what()); }
};

}  // namespace

int main(int argc, char* argv[]) {
    const std::string url = argc > 1 ? argv[1] : "stomp://127.0.0.1:61613";
    const std::string queueName = argc > 2 ? argv[2] : "ostrel-example-work";

    // The signals are taken by sigwait below, on this thread: blocked here
    // before the library starts its threads, which inherit the mask, so no
    // handler ever runs inside the library.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        TKQConnectionFactory factory;
        factory.SetBrokerURL(url);
        const IMQContextPtr context = factory.CreateContext();
        std::dynamic_pointer_cast<IExceptionListenerSupport>(context)->SetExceptionListener(
            std::make_shared<TTrouble>());
        const auto worker = std::make_shared<TWorker>();
        const auto consumer = context->CreateConsumer(context->CreateQueue(queueName));
        consumer->SetMessageListener(worker);
        std::printf("listening on %s; Ctrl-C stops\n", queueName.c_str());
        std::fflush(stdout);

        int signal = 0;
        sigwait(&stopSignals, &signal);
        std::printf("stopping on %s\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
        // Waits for a listener under way, then unsubscribes and disconnects.
        consumer->Close();
        context->Close();
        std::printf("stopped cleanly after %d messages\n", worker->Handled());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
