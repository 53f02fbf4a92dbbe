#pragma once
// Option lists as broker URLs carry them: "name=value" items separated by a
// delimiter ("&") or by blanks (any character up to ' '). Empty items, as in
// "a=1&&b=2" or a trailing "&", are dropped.
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

std::vector<std::string> SplitOptionItems(std::string_view text, char delimiter = '&');
// The text before the item's first "="; empty when it has none.
std::string_view OptionName(std::string_view item);
// The text after the item's first "="; empty when it has none.
std::string_view OptionValue(std::string_view item);
// The text with each "%" and two hexadecimal digits replaced by the octet
// they name, as in a URL; any other "%" stays as it is.
std::string PercentDecoded(std::string_view text);
// The text with every octet that would end or split an option item ("&",
// blanks and control characters) and every "%" written as "%" and two
// hexadecimal digits, so that PercentDecoded gives it back.
std::string PercentEncodedOptionValue(std::string_view text);

}  // namespace ostrel
