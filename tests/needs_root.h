// The one rule for tests that need something only root has (administrative
// requests, network namespaces, TAP devices, a daemon reaching its callers'
// memory): outside CI they skip and say why; with CI=true, where the suite
// runs as root, they fail loudly instead of passing unseen.
#pragma once

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/integration/process.h"

// Ends the test (or the fixture's SetUp) when `missing` is not empty.
#define QUENLO_REQUIRE(missing)                                              \
    do {                                                                     \
        const std::string quenlo_missing_ = (missing);                       \
        if (!quenlo_missing_.empty()) {                                      \
            if (::quenlo_test::InCi()) FAIL() << quenlo_missing_ << " (CI)"; \
            GTEST_SKIP() << quenlo_missing_;                                 \
        }                                                                    \
    } while (0)

// Ends the test unless it runs as root; `why` says what needs it.
#define QUENLO_NEEDS_ROOT(why) QUENLO_REQUIRE(::quenlo_test::RootMissing(why))

namespace quenlo_test {

inline std::string RootMissing(const std::string& why) {
    return geteuid() == 0 ? std::string() : "needs root: " + why;
}

}  // namespace quenlo_test
