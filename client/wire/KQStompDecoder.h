#pragma once
// TKQStompDecoder: turns a received header block into a frame and undoes the
// header escaping of the protocol level. Stateless and thread-safe; each
// communication adapter keeps one for its lifetime.
#include <string>
#include <string_view>

#include <ostrel/wire/KQStompInterfaces.h>

namespace ostrel {

class TKQStompDecoder : public virtual IStompDecoder {
public:
    std::shared_ptr<IStompFrame> Decode(std::string_view headerBlock, TStompVersion level) const override;
    // The same without raising: none for a block Decode refuses, with the
    // text Decode raises in error.
    std::shared_ptr<IStompFrame> TryDecode(std::string_view headerBlock, TStompVersion level, std::string& error) const;
};

// Undoes the escaping of one header name or value. In a CONNECTED frame only
// a doubled backslash is an escape; other pairs are kept as they stand.
std::string UnescapeHeaderText(std::string_view text, bool connectedFrame, TStompVersion level);
// The same without raising: false for an escape it refuses, with the text it
// raises in error; out holds the result and reuses its capacity.
bool TryUnescapeHeaderText(std::string_view text, bool connectedFrame, TStompVersion level, std::string& out,
                           std::string& error);

}  // namespace ostrel
