// A transacted consume-and-produce: each order taken from one queue becomes
// an invoice on another, and the two happen together or not at all. The
// first order is rolled back once to show that it comes again, marked
// redelivered; every other one is committed as it is handled.
//
//   example_transacted_relay [broker-url] [count]   (defaults stomp://127.0.0.1:61613, 5)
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
    const int count = argc > 2 ? std::stoi(argv[2]) : 5;
    try {
        TKQConnectionFactory factory;
        factory.SetBrokerURL(url);
        const IConnectionPtr connection = factory.CreateConnection();
        connection->Start();
        const std::string run = NewGuidText();

        // The orders arrive from outside the transaction.
        const ISessionPtr plain = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        const auto orders = plain->CreateQueue("ostrel-example-orders");
        const auto invoices = plain->CreateQueue("ostrel-example-invoices");
        const auto orderProducer = plain->CreateProducer(orders);
        orderProducer->SetDeliveryMode(TDeliveryMode::Persistent);
        for (int n = 1; n <= count; ++n) {
            const auto order = plain->CreateTextMessage("order " + std::to_string(n));
            order->SetStringProperty("run", run);
            orderProducer->Send(order);
        }

        // Receiving and sending in one transaction: Commit acknowledges the
        // order and releases the invoice at once; Rollback undoes both.
        const ISessionPtr relay = connection->CreateSession(TAcknowledgementMode::SessionTransacted);
        const auto orderConsumer = relay->CreateConsumer(orders);
        const auto invoiceProducer = relay->CreateProducer(invoices);
        invoiceProducer->SetDeliveryMode(TDeliveryMode::Persistent);
        bool rolledBack = false;
        int handled = 0;
        while (handled < count) {
            const auto order = std::dynamic_pointer_cast<ITextMessage>(orderConsumer->Receive(10000));
            if (!order) {
                std::fprintf(stderr, "no order within 10 s (%d of %d handled)\n", handled, count);
                return 1;
            }
            if (order->GetStringProperty("run") != run) {
                relay->Commit();  // left over from an earlier run: consumed and dropped
                continue;
            }
            const auto invoice = relay->CreateTextMessage("invoice for " + order->GetText());
            invoice->SetStringProperty("run", run);
            invoiceProducer->Send(invoice);
            if (!rolledBack) {
                rolledBack = true;
                relay->Rollback();  // the invoice is discarded, the order comes again
                std::printf("rolled back: %s\n", order->GetText().c_str());
                continue;
            }
            relay->Commit();  // returns once the broker has committed
            ++handled;
            std::printf("committed: %s%s\n", order->GetText().c_str(),
                        order->GetJMSRedelivered() ? " (redelivered)" : "");
        }

        // Exactly one invoice per order.
        const auto invoiceConsumer = plain->CreateConsumer(invoices);
        int found = 0;
        while (const auto invoice = invoiceConsumer->Receive(2000))
            if (invoice->GetStringProperty("run") == run) ++found;
        std::printf("%d orders, %d invoices\n", count, found);
        connection->Close();
        return found == count ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
