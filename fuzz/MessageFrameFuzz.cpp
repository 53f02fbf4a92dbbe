// MESSAGE frames as the frame reader hands them on, through the RabbitMQ
// transport's mapping to message objects. Input: header lines "name:value"
// (taken as UTF-8, as the reader guarantees: ill-formed octets become U+FFFD;
// "\n", "\r", "\c" and "\\" stand for what they stand for in a frame), a
// blank line, then the body octets. Each frame either becomes exactly one
// delivered message or raises one of the library's errors (never an assertion
// failure, which is a bug) and delivers nothing. A delivered message says what
// the frame said: first occurrences of repeated headers win, every other
// header becomes a property once, all its texts are UTF-8, a reply address
// can be named again, and mapping the frame again gives the same message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "FuzzCheck.h"
#include <ostrel/messaging/KQDestination.h>
#include <ostrel/messaging/KQMQInterfaces.h>
#include <ostrel/messaging/KQMessage.h>
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/Utf8.h>
#include <ostrel/messaging/KQMQTransportRabbitMQ.h>
#include <ostrel/wire/KQStompFrame.h>

using namespace ostrel;

namespace {

constexpr std::string_view kMapTransformation = "jms-map-json";
constexpr std::string_view kObjectTransformation = "jms-object-json";
// Errors quote what the broker sent only in short excerpts.
constexpr size_t kMaxErrorLength = 512;

// Header text as the reader hands it on: UTF-8, escapes undone.
std::string HeaderText(std::string_view octets) {
    const std::string text = Utf8Decode(octets);
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        // What stands between backslashes is copied as it is.
        const size_t backslash = std::min(text.find('\\', i), text.size());
        out.append(text, i, backslash - i);
        i = backslash;
        if (i == text.size()) break;
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        const char* const escapes = "nrc\\";
        if (next == '\0' || std::string_view(escapes).find(next) == std::string_view::npos) {
            out += '\\';
            ++i;
            continue;
        }
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 'c' ? ':' : '\\';
        i += 2;
    }
    return out;
}

std::shared_ptr<IStompFrame> FrameOf(std::string_view input) {
    auto frame = std::make_shared<TKQStompFrame>("MESSAGE");
    const size_t blank = input.find("\n\n");
    std::string_view head = input.substr(0, blank);
    if (blank != std::string_view::npos) frame->SetBody(TBytes(input.substr(blank + 2)));
    while (!head.empty()) {
        const size_t lf = head.find('\n');
        const std::string_view line = head.substr(0, lf);
        head = lf == std::string_view::npos ? std::string_view() : head.substr(lf + 1);
        const size_t colon = line.find(':');
        std::string name = HeaderText(line.substr(0, colon));
        if (name.empty()) continue;  // the reader refuses a header without a name
        frame->AppendHeader(std::move(name),
                            colon == std::string_view::npos ? std::string() : HeaderText(line.substr(colon + 1)));
    }
    return frame;
}

// The value of a header's first occurrence; empty when absent.
std::string First(const IStompFrame& frame, std::string_view name) {
    for (const auto& h : frame.GetHeaders())
        if (h.Name == name) return h.Value;
    return std::string();
}

bool IsStandard(std::string_view name) {
    for (std::string_view standard : StandardMessageHeaders)
        if (name == standard) return true;
    return false;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string DestinationText(const TKQMQTransportRabbitMQ& transport, const IDestinationPtr& destination) {
    if (!destination) return "none";
    std::string name;
    try {
        name = transport.GetDestinationName(destination);
    } catch (const EMQException& e) {
        name = std::string("error ") + e.what();
    }
    FUZZ_CHECK(IsValidUtf8(name));
    return std::to_string(static_cast<int>(destination->GetDestinationType())) + " " + name;
}

// Everything a message says but its expiry time, which counts from now.
std::string Describe(const TKQMQTransportRabbitMQ& transport, const IMessage& message) {
    std::string text = typeid(message).name();
    const auto add = [&](std::string_view part) {
        text += '\n';
        text += part;
    };
    add(message.GetJMSMessageID());
    add(message.GetJMSCorrelationID());
    add(DestinationText(transport, message.GetJMSDestination()));
    add(DestinationText(transport, message.GetJMSReplyTo()));
    add(message.GetJMSExpiration() != 0 ? "expires" : "never expires");
    add(std::to_string(static_cast<int>(message.GetJMSDeliveryMode())));
    add(std::to_string(message.GetJMSPriority()));
    add(std::to_string(message.GetJMSTimestamp()));
    add(message.GetJMSType());
    add(message.GetJMSRedelivered() ? "redelivered" : "first delivery");
    for (const std::string& name : message.GetPropertyNames()) add(name + "=" + message.GetStringProperty(name));
    if (const auto* textMessage = dynamic_cast<const ITextMessage*>(&message)) add(textMessage->GetText());
    if (const auto* bytes = dynamic_cast<const IBytesMessage*>(&message)) add(bytes->GetBytes());
    if (const auto* body = dynamic_cast<const IMessageBodyBytes*>(&message)) add(body->GetBodyBytes());
    return text;
}

struct TOutcome {
    std::string error;  // empty when a message was delivered
    std::string description;
};

TOutcome Map(const std::shared_ptr<IStompFrame>& frame, bool checked) {
    auto transport = std::make_shared<TKQMQTransportRabbitMQ>();
    transport->SetMapTransformationID(std::string(kMapTransformation));
    transport->SetObjectTransformationID(std::string(kObjectTransformation));
    std::vector<IMessagePtr> delivered;
    transport->SetMessageHandler([&](const IMessagePtr& m) { delivered.push_back(m); });
    try {
        // A delivery may take the frame's body over: the transport gets a copy,
        // the checks below read the frame as it came.
        transport->HandleMessageFrame(std::make_shared<TKQStompFrame>(dynamic_cast<const TKQStompFrame&>(*frame)));
    } catch (const EAssertionFailed&) {
        FUZZ_CHECK(!"an assertion failed: a bug, not bad input");
    } catch (const Exception& e) {
        const std::string error = e.what();
        FUZZ_CHECK(!error.empty() && IsValidUtf8(error) && error.size() <= kMaxErrorLength);
        FUZZ_CHECK(delivered.empty() && transport->GetLastMessage() == nullptr);
        return {error, {}};
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", typeid(e).name(), e.what());
        FUZZ_CHECK(!"an error outside the library's family");
    }
    FUZZ_CHECK(delivered.size() == 1 && delivered[0] == transport->GetLastMessage());
    const IMessagePtr message = delivered[0];
    const std::string description = Describe(*transport, *message);
    auto own = std::dynamic_pointer_cast<TKQMessage>(message);
    FUZZ_CHECK(own && own->IsReceived());
    // A message the library cannot make still reaches its consumer, with the
    // reason, the body as octets and what acknowledging it needs.
    if (const std::string error = own->GetUndeliverableReason(); !error.empty()) {
        FUZZ_CHECK(IsValidUtf8(error) && error.size() <= kMaxErrorLength);
        FUZZ_CHECK(own->GetSubscriptionID() == First(*frame, "subscription"));
        FUZZ_CHECK(message->GetJMSMessageID() == First(*frame, "message-id"));
        FUZZ_CHECK(message->GetJMSRedelivered() == (First(*frame, "redelivered") == "true"));
        const auto bytes = std::dynamic_pointer_cast<IBytesMessage>(message);
        FUZZ_CHECK(bytes && bytes->GetBytes() == frame->GetBody());
        return {error, description};
    }
    if (!checked) return {{}, description};

    FUZZ_CHECK(own->GetSubscriptionID() == First(*frame, "subscription"));
    FUZZ_CHECK(message->GetJMSMessageID() == First(*frame, "message-id"));
    FUZZ_CHECK(message->GetJMSCorrelationID() == First(*frame, "correlation-id"));
    FUZZ_CHECK(message->GetJMSType() == First(*frame, "type"));
    FUZZ_CHECK(message->GetJMSRedelivered() == (First(*frame, "redelivered") == "true"));
    FUZZ_CHECK(message->GetJMSPriority() >= 0 && message->GetJMSPriority() <= 9);
    FUZZ_CHECK((message->GetJMSDestination() != nullptr) == !First(*frame, "destination").empty());
    FUZZ_CHECK((message->GetJMSReplyTo() != nullptr) == !First(*frame, "reply-to").empty());

    // Every other header is a property, once, with its first value, in frame order.
    std::vector<std::string> names;
    for (const auto& h : frame->GetHeaders()) {
        if (IsStandard(h.Name)) continue;
        bool seen = false;
        for (const auto& n : names) seen = seen || n == h.Name;
        if (!seen) names.push_back(h.Name);
    }
    FUZZ_CHECK(message->GetPropertyNames() == names);
    for (const std::string& name : names) {
        const std::string value = message->GetStringProperty(name);
        FUZZ_CHECK(value == First(*frame, name));
        FUZZ_CHECK(IsValidUtf8(name) && IsValidUtf8(value));
    }

    if (const auto text = std::dynamic_pointer_cast<ITextMessage>(message)) {
        FUZZ_CHECK(IsValidUtf8(text->GetText()));
        if (IsValidUtf8(frame->GetBody()) && First(*frame, "content-type") == "text/plain")
            FUZZ_CHECK(text->GetText() == frame->GetBody());
    } else if (const auto bytes = std::dynamic_pointer_cast<IBytesMessage>(message)) {
        FUZZ_CHECK(bytes->GetBytes() == frame->GetBody());
    } else {
        const auto body = std::dynamic_pointer_cast<IMessageBodyBytes>(message);
        FUZZ_CHECK(body && body->GetBodyBytes() == frame->GetBody());
    }

    // A reply to a temporary queue of this connection goes to the queue the
    // broker made for it, or is refused until the broker named one.
    const std::string subscription = First(*frame, "subscription");
    if (StartsWith(subscription, "/temp-queue/")) {
        auto queue = std::make_shared<TKQTemporaryQueue>(subscription.substr(12));
        try {
            const std::string target = transport->GetSendDestinationName(queue);
            FUZZ_CHECK(StartsWith(target, "/reply-queue/amq.gen") && IsValidUtf8(target));
        } catch (const EIllegalStateException&) {
        }
    }
    return {{}, description};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto frame = FrameOf(std::string_view(reinterpret_cast<const char*>(data), size));
    const TOutcome outcome = Map(frame, true);
    // The same frame again, on another transport: the same message or error.
    const TOutcome again = Map(frame, false);
    FUZZ_CHECK(outcome.error == again.error);
    FUZZ_CHECK(outcome.description == again.description);
    return 0;
}
