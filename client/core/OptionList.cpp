#include <ostrel/core/OptionList.h>

namespace ostrel {

std::vector<std::string> SplitOptionItems(std::string_view text, char delimiter) {
    std::vector<std::string> items;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == delimiter || static_cast<unsigned char>(text[i]) <= ' ') {
            if (i > start) items.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return items;
}

std::string_view OptionName(std::string_view item) {
    size_t eq = item.find('=');
    return eq == std::string_view::npos ? std::string_view{} : item.substr(0, eq);
}

std::string_view OptionValue(std::string_view item) {
    size_t eq = item.find('=');
    return eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
}

}  // namespace ostrel
