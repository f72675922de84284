// What crossed a PPP line, written as a capture of link type PPP with
// direction (each record led by 1 for sent, 0 for received; the frame
// between its flags, unescaped, FCS included) and dissected by tshark: no
// complaint, every FCS good, and each protocol named is there.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/unit/pcap_writer.h"

namespace quenlo_test {

inline constexpr std::uint32_t kLinkPppWithDirection = 204;

// Frames: anything with `direction` and `bytes`. The caller has checked that
// tshark is there (TSHARK_OR_SKIP).
template <class Frame>
void CheckPppCapture(const std::vector<Frame>& frames, const std::string& name,
                     const std::vector<std::string>& protocols) {
    const std::string path = ::testing::TempDir() + "ppp_" + name + "_" + std::to_string(getpid()) + ".pcap";
    PcapWriter w(path, kLinkPppWithDirection);
    std::uint64_t ms = 0;
    for (const Frame& f : frames) {
        std::vector<std::uint8_t> record = {f.direction};
        record.insert(record.end(), f.bytes.begin(), f.bytes.end());
        w.Write(record, ms += 10);
    }
    ASSERT_TRUE(w.Close());
    const Dissection d = Dissect(path, "-o ppp.fcs_type:16-Bit");
    ASSERT_TRUE(d.ran);
    EXPECT_EQ(d.exit_code, 0);
    EXPECT_EQ(DissectionComplaints(d.text), std::vector<std::string>{});
    std::size_t good = 0;
    for (std::size_t at = 0; (at = d.text.find("[FCS Status: Good]", at)) != std::string::npos; ++at) ++good;
    EXPECT_EQ(good, frames.size()) << "every frame's FCS is good";
    for (const std::string& proto : protocols) EXPECT_NE(d.text.find(proto), std::string::npos) << proto;
    if (!::testing::Test::HasFailure()) {
        std::remove(path.c_str());
        std::remove((path + ".txt").c_str());
        std::remove((path + ".txt.err").c_str());
    }
}

}  // namespace quenlo_test
