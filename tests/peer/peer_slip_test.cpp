// The SLIP link, plain and compressed, against the guest kernel's SLIP
// driver (slattach), through the stack: the address comes from the "login"
// (here the test), the interface goes online at once, and a client of the
// stack exchanges data with the guest's echo server. Built twice: over the
// virtio console (a megabyte) and over the UART (less, at 115200 bit/s).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/peer/dialup_session.h"
#include "dialer/link/slip_link.h"

namespace quenlo_test {
namespace {

[[maybe_unused]] const bool registered = (GuestEnvironment::Add("peer_mode=slip", kSessionLine), true);

// RFC 1144 on SLIP: the first byte's high bits tell the packet type.
enum class Kind { kIp, kUncompressedTcp, kCompressedTcp, kOther };
Kind KindOf(const Bytes& datagram) {
    if (datagram.empty()) return Kind::kOther;
    const uint8_t b = datagram[0];
    if (b & 0x80) return Kind::kCompressedTcp;
    if ((b & 0xF0) == 0x70) return Kind::kUncompressedTcp;
    if ((b & 0xF0) == 0x40) return Kind::kIp;
    return Kind::kOther;
}

class SlipSession : public DialupSessionTest, public ::testing::WithParamInterface<const char*> {
protected:
    void StartSlip(bool compressed) {
        ASSERT_NO_FATAL_FAILURE(
            OpenLine(std::string("peer_mode=") + (compressed ? "cslip" : "slip"), GuestSerialLine::Framing::kSlip));
        link_ = new TSlipLink(line_.get());
        ASSERT_NE(link_, nullptr);
        link_->compressed_slip = compressed ? 1 : 0;
        link_->ATTACH();
        // What a login gives a SLIP link: the address, the far end as gateway.
        link_->SET_DRIVER(wsock32::inet_addr(kHostIp), 0xFFFFFFFFu, wsock32::inet_addr(kGuestIp), 1500);
        TSlipLink* l = link_;
        LinkSession s;
        s.link = l;
        s.up = [l] { return l->serial_line->CALL_STATE() == csConnected; };
        s.failed = [l] { return l->serial_line->CALL_STATE() != csConnected; };
        s.online_mtu = [l] { return l->mtu.load(); };
        StartPump(std::move(s));
    }
    void EndLink() override {
        Release(link_);
    }
    TSlipLink* link_ = nullptr;
};

TEST_P(SlipSession, CarriesBulkAndHangsUp) {
    const bool compressed = std::string(GetParam()) == "cslip";
    ASSERT_NO_FATAL_FAILURE(StartSlip(compressed));
    ASSERT_TRUE(WaitOnline(std::chrono::seconds(10)));
    EXPECT_EQ(ExpectOnlineInterface(), 1500);

    ASSERT_NO_FATAL_FAILURE(EchoChecked(kBulk, 11));

    std::size_t kinds[2][4] = {};
    for (const LineFrame& f : pump_->Frames()) ++kinds[f.direction][int(KindOf(f.bytes))];
    for (int direction : {0, 1}) {
        SCOPED_TRACE(direction ? "from the link" : "from the guest");
        EXPECT_EQ(kinds[direction][int(Kind::kOther)], 0u);
        if (compressed) {
            EXPECT_GT(kinds[direction][int(Kind::kCompressedTcp)], kBulk / 4096);
            EXPECT_GT(kinds[direction][int(Kind::kUncompressedTcp)], 0u);
        } else {
            EXPECT_EQ(kinds[direction][int(Kind::kCompressedTcp)] + kinds[direction][int(Kind::kUncompressedTcp)], 0u);
            EXPECT_GT(kinds[direction][int(Kind::kIp)], kBulk / 4096);
        }
    }
    // Frames the link counted: written and delivered to the stack.
    EXPECT_GT(pump_->With([&] { return link_->counters[2]; }), kBulk / 4096);
    EXPECT_GT(pump_->With([&] { return link_->counters[0]; }), kBulk / 4096);

    // The hang-up: the call drops, the interface goes offline, and the
    // stack's frames for it go nowhere.
    pump_->With([&] {
        line_->Hangup();
        return 0;
    });
    ASSERT_TRUE(pump_->WaitFor([&] { return pump_->dropped(); }, std::chrono::seconds(5)));
    EXPECT_EQ(wsock32::GetInterfaceState(slot_), 5);
}

INSTANTIATE_TEST_SUITE_P(Modes, SlipSession, ::testing::Values("slip", "cslip"));

}  // namespace
}  // namespace quenlo_test
