// Each folder of client/ is one layer and may include only its own headers
// and those of the layers below it. This test reads every include of the
// library's sources and names each one that points upwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Lowest first, as the build chains them.
const std::vector<std::string> kLayers = {"core", "wire", "transport", "stomp", "messaging", "api"};

int Rank(const std::string& layer) {
    const auto it = std::find(kLayers.begin(), kLayers.end(), layer);
    return it == kLayers.end() ? -1 : static_cast<int>(it - kLayers.begin());
}

// The layer an include names: "client/<layer>/...", "ostrel/<layer>/..." or a
// path relative to the including file that leads into client/<layer>/.
std::string IncludedLayer(const fs::path& clientDir, const fs::path& file, const std::string& target) {
    static const std::regex rooted(R"(^(?:client|ostrel)/([^/]+)/)");
    std::smatch match;
    if (std::regex_search(target, match, rooted)) return match[1];
    const fs::path resolved = (file.parent_path() / target).lexically_normal();
    const fs::path relative = resolved.lexically_relative(clientDir);
    if (relative.empty() || *relative.begin() == "..") return {};
    if (std::distance(relative.begin(), relative.end()) < 2) return {};
    return relative.begin()->string();
}

// One line per include that points to a higher layer (or to a folder that is
// no layer): "client/wire/KQStompFrame.cpp:12: includes ...".
std::vector<std::string> UpwardIncludes(const fs::path& root) {
    static const std::regex include(R"(^\s*#\s*include\s*[<"]([^">]+)[">])");
    const fs::path clientDir = root / "client";
    std::vector<std::string> found;
    for (const auto& folder : fs::directory_iterator(clientDir)) {
        if (!folder.is_directory()) continue;
        const std::string layer = folder.path().filename().string();
        if (Rank(layer) < 0) {
            found.push_back("client/" + layer + ": a folder that is no layer");
            continue;
        }
        for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
            const fs::path& file = entry.path();
            if (!entry.is_regular_file() || (file.extension() != ".h" && file.extension() != ".cpp")) continue;
            std::ifstream in(file);
            std::string line;
            for (int number = 1; std::getline(in, line); ++number) {
                std::smatch match;
                if (!std::regex_search(line, match, include)) continue;
                const std::string target = match[1];
                const std::string to = IncludedLayer(clientDir, file, target);
                if (to.empty()) continue;
                if (Rank(to) < 0 || Rank(to) > Rank(layer)) {
                    found.push_back(file.lexically_relative(root).generic_string() + ":" + std::to_string(number) +
                                    ": includes " + target + " (" + to + " is above " + layer + ")");
                }
            }
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

TEST(LayerIncludes, NoLibraryFileIncludesAHigherLayer) {
    const std::vector<std::string> upward = UpwardIncludes(OSTREL_SOURCE_DIR);
    for (const std::string& line : upward) ADD_FAILURE() << line;
}

// The check itself, on a small tree: every way of naming a higher layer is
// found with its line, includes downwards, sideways and of other libraries are not.
TEST(LayerIncludes, TheCheckNamesEveryUpwardIncludeWithItsLine) {
    const fs::path root = fs::temp_directory_path() / ("layer_includes_" + std::to_string(::getpid()));
    fs::remove_all(root);
    for (const char* dir : {"client/core", "client/wire", "client/api", "client/extra"})
        fs::create_directories(root / dir);
    std::ofstream(root / "client/wire/Frame.cpp") << "#include \"client/wire/Frame.h\"\n"
                                                     "#include \"client/core/Checked.h\"\n"
                                                     "#include <vector>\n"
                                                     "\n"
                                                     "#include \"client/api/Session.h\"\n"
                                                     "  #  include <ostrel/api/Session.h>\n"
                                                     "#include \"../api/Session.h\"\n"
                                                     "#include \"Frame.h\"\n";
    std::ofstream(root / "client/core/Checked.h") << "#include <fmt/format.h>\n";
    std::ofstream(root / "client/api/Session.h") << "#include \"client/wire/Frame.h\"\n";
    const std::vector<std::string> expected = {
        "client/extra: a folder that is no layer",
        "client/wire/Frame.cpp:5: includes client/api/Session.h (api is above wire)",
        "client/wire/Frame.cpp:6: includes ostrel/api/Session.h (api is above wire)",
        "client/wire/Frame.cpp:7: includes ../api/Session.h (api is above wire)",
    };
    EXPECT_EQ(UpwardIncludes(root), expected);
    fs::remove_all(root);
}

}  // namespace
