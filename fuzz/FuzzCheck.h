#pragma once
// Shared by the fuzz targets: a failed expectation is a finding.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <ostrel/wire/KQStompTypes.h>

#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

inline ostrel::TStompHeaderList Sorted(ostrel::TStompHeaderList list) {
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a.Name != b.Name ? a.Name < b.Name : a.Value < b.Value; });
    return list;
}
