// A request and its reply over a temporary queue, using connections and
// sessions: a small service answers requests on a queue, a client sends one
// request with a reply-to queue of its own and waits for the answer.
//
//   example_request_reply [broker-url]     (default stomp://127.0.0.1:61613)
//
// Logs in as guest with the library's default password unless the URL
// names a user and password.
#include <cstdio>
#include <exception>
#include <string>

#include <ostrel/ostrel.h>

using namespace ostrel;

namespace {

// Answers each request on the service's session; runs on the receive thread.
class TUpperCaseService : public IMessageListener {
public:
    explicit TUpperCaseService(ISessionPtr session)
        : session_(std::move(session)), replies_(session_->CreateProducer(nullptr)) {}

    void OnMessage(const IMessagePtr& request) override {
        const auto text = std::dynamic_pointer_cast<ITextMessage>(request);
        if (!text || !request->GetJMSReplyTo()) return;
        std::string answer = text->GetText();
        for (char& c : answer)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        const auto reply = session_->CreateTextMessage(answer);
        reply->SetJMSCorrelationID(request->GetJMSCorrelationID());
        replies_->Send(request->GetJMSReplyTo(), reply);
    }

private:
    ISessionPtr session_;
    IMessageProducerPtr replies_;
};

}  // namespace

int main(int argc, char* argv[]) {
    const std::string url = argc > 1 ? argv[1] : "stomp://127.0.0.1:61613";
    try {
        TKQConnectionFactory factory;
        factory.SetBrokerURL(url);

        // The service: its listener runs on its connection's receive thread.
        const IConnectionPtr serviceConnection = factory.CreateConnection();
        serviceConnection->Start();  // connects; consumers subscribe at once
        const ISessionPtr serviceSession = serviceConnection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        const auto requests = serviceSession->CreateQueue("ostrel-example-requests");
        const IMessageConsumerPtr service = serviceSession->CreateConsumer(requests);
        service->SetMessageListener(std::make_shared<TUpperCaseService>(serviceSession));

        // The client: a connection of its own, as it receives synchronously.
        const IConnectionPtr clientConnection = factory.CreateConnection();
        clientConnection->Start();
        const ISessionPtr session = clientConnection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        const auto replyQueue = session->CreateTemporaryQueue();
        const IMessageConsumerPtr replies = session->CreateConsumer(replyQueue);

        const auto request = session->CreateTextMessage("hello, service");
        request->SetJMSReplyTo(replyQueue);
        request->SetJMSCorrelationID("request-1");
        session->CreateProducer(requests)->Send(request);

        const auto reply = std::dynamic_pointer_cast<ITextMessage>(replies->Receive(10000));
        clientConnection->Close();
        serviceConnection->Close();
        if (!reply) {
            std::fprintf(stderr, "no reply within 10 s\n");
            return 1;
        }
        std::printf("reply to %s: %s\n", reply->GetJMSCorrelationID().c_str(), reply->GetText().c_str());
        return reply->GetText() == "HELLO, SERVICE" ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
