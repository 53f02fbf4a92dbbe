// Connects over TLS with a client certificate (mutual TLS), shows which broker
// answered, and sends and receives one message on a queue.
//
//   example_tls URL
//
// URL: stomp+ssl://HOST[:PORT]?tls.ca=CA.pem&tls.cert=CLIENT.pem&tls.key=CLIENT.key
// The broker's certificate must chain to CA.pem and name HOST; the client
// certificate and its key are sent when the broker asks for one. Logs in as
// guest with the library's default password unless the URL names a user.
#include <cstdio>
#include <exception>
#include <string>

#include <ostrel/ostrel.h>

using namespace ostrel;

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: example_tls stomp+ssl://HOST[:PORT]?tls.ca=...&tls.cert=...&tls.key=...\n");
        return 2;
    }
    try {
        TKQConnectionFactory factory;
        factory.SetBrokerURL(argv[1]);
        factory.SetConnectTimeout(10000);  // TCP, the TLS handshake with its verification, and CONNECT

        const IMQContextPtr context = factory.CreateContext();
        const auto queue = context->CreateQueue("ostrel-example-tls");
        const auto consumer = context->CreateConsumer(queue);  // connects: the handshake verifies the broker

        // The context also answers the connection's information interface.
        const auto info = std::dynamic_pointer_cast<IConnectionInfo>(context);
        std::printf("connected to %s over TLS, STOMP level %d\n", info->GetServer().c_str(),
                    static_cast<int>(info->GetStompVersion()));

        const std::string text = "sealed " + NewGuidText();
        context->CreateProducer()->Send(queue, text);
        // The queue may hold messages of an earlier run: read until ours comes.
        for (;;) {
            const auto message = std::dynamic_pointer_cast<ITextMessage>(consumer->Receive(10000));
            if (!message) {
                std::fprintf(stderr, "the message did not come back within 10 s\n");
                return 1;
            }
            if (message->GetText() == text) break;
        }
        std::printf("received: %s\n", text.c_str());
        context->Close();
        return 0;
    } catch (const std::exception& e) {
        // A certificate that does not verify fails the connect and says why.
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
