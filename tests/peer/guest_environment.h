// One peer guest for a whole test program: booted before the first case,
// shut down after the last. A case asks `Problem()` first: when the guest
// could not be built or booted it skips outside CI and fails in CI.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "tests/integration/process.h"
#include "tests/peer/guest.h"

namespace quenlo_test {

class GuestEnvironment : public ::testing::Environment {
public:
    GuestEnvironment(std::string boot_args, PeerLine line) : boot_args_(std::move(boot_args)), line_(line) {}

    void SetUp() override {
        guest_ = std::make_unique<PeerGuest>();
        std::string dir;
        const auto start = std::chrono::steady_clock::now();
        problem_ = PeerGuest::Prepare(dir);
        std::cout << "peer guest: ready to boot after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                         .count()
                  << " ms (a build when not cached)\n";
        if (problem_.empty()) problem_ = guest_->Boot(dir, boot_args_, line_);
        if (problem_.empty())
            std::cout << "peer guest (" << (line_ == PeerLine::kVirtio ? "virtio" : "uart") << "): booted in "
                      << guest_->boot_time().count() << " ms\n";
    }
    void TearDown() override { guest_.reset(); }

    static PeerGuest& Guest() { return *instance_->guest_; }
    static const std::string& Problem() { return instance_->problem_; }
    static PeerLine Line() { return instance_->line_; }

    // Registers the program's one environment.
    static void Add(std::string boot_args, PeerLine line) {
        instance_ = new GuestEnvironment(std::move(boot_args), line);
        ::testing::AddGlobalTestEnvironment(instance_);  // gtest owns it
    }

private:
    std::string boot_args_;
    PeerLine line_;
    std::unique_ptr<PeerGuest> guest_;
    std::string problem_;
    static inline GuestEnvironment* instance_ = nullptr;
};

// In a fixture's SetUp: ends the case when there is no guest.
#define QUENLO_GUEST_OR_SKIP()                                                      \
    do {                                                                            \
        const std::string& quenlo_problem_ = ::quenlo_test::GuestEnvironment::Problem(); \
        if (!quenlo_problem_.empty()) {                                             \
            if (::quenlo_test::InCi()) FAIL() << quenlo_problem_;                   \
            GTEST_SKIP() << quenlo_problem_;                                        \
        }                                                                           \
    } while (0)

}  // namespace quenlo_test
