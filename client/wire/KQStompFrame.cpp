#include <ostrel/wire/KQStompFrame.h>

#include <fmt/printf.h>

#include <ostrel/core/Convert.h>
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/Utf8.h>

namespace ostrel {

namespace {
const char* const kEmptyHeaderName = "Header name must not be empty";
const char* const kHeaderIndexOutOfRange = "Header index %d out of range (count %d)";
const std::string_view kContentLength = "content-length";
}  // namespace

TKQStompFrame::TKQStompFrame(std::string command) : command_(std::move(command)) {}

const TBytes& TKQStompFrame::GetBody() const { return body_; }

const std::string& TKQStompFrame::GetCommand() const { return command_; }

void TKQStompFrame::SetBody(TBytes body) { body_ = std::move(body); }

void TKQStompFrame::SetCommand(std::string command) { command_ = std::move(command); }

void TKQStompFrame::AddHeader(std::string name, std::string value) {
    if (name.empty()) throw EIllegalArgumentException(kEmptyHeaderName);
    const TStompHeaderItem* existing = FindHeader(name);
    if (existing != nullptr && !existing->Value.empty())
        headers_.insert(headers_.begin(), TStompHeaderItem{std::move(name), std::move(value)});
    else
        headers_.push_back(TStompHeaderItem{std::move(name), std::move(value)});
}

void TKQStompFrame::AppendHeader(std::string name, std::string value) {
    if (name.empty()) throw EIllegalArgumentException(kEmptyHeaderName);
    headers_.push_back(TStompHeaderItem{std::move(name), std::move(value)});
}

int32_t TKQStompFrame::GetContentLength() const {
    const TStompHeaderItem* item = FindHeader(kContentLength);
    return item == nullptr ? 0 : StrToIntDef(item->Value, 0);
}

std::string TKQStompFrame::GetHeader(std::string_view name) const {
    const TStompHeaderItem* item = FindHeader(name);
    return item == nullptr ? std::string() : item->Value;
}

const TStompHeaderList& TKQStompFrame::GetHeaders() const { return headers_; }

TStompHeaderItem TKQStompFrame::GetHeaderItem(int32_t index) const {
    if (index < 0 || static_cast<size_t>(index) >= headers_.size())
        throw EArgumentOutOfRange(fmt::sprintf(kHeaderIndexOutOfRange, index, headers_.size()));
    return headers_[static_cast<size_t>(index)];
}

std::string TKQStompFrame::GetBodyAsString() const { return Utf8Decode(body_); }

void TKQStompFrame::ReserveHeaders(size_t count) { headers_.reserve(headers_.size() + count); }

const TStompHeaderItem* TKQStompFrame::FindHeader(std::string_view name) const {
    for (const TStompHeaderItem& item : headers_)
        if (item.Name == name) return &item;
    return nullptr;
}

bool IsMessageFrame(const IStompFrame& frame) { return frame.GetCommand() == "MESSAGE"; }

}  // namespace ostrel
