// The Link Control Protocol: link options, which authentication the peer
// demands, and the link's Protocol-Rejects.
#pragma once

#include "dialer/link/ppp_fsm.h"

class TLcpFsm : public TPppFsm {
public:
    explicit TLcpFsm(PppOwner* owner_link);

    int OPTIONS(std::uint8_t* data, std::int32_t& length, int mode) override;
    // A received frame whose protocol no layer takes: its number and
    // information field go back in a Protocol-Reject, within the peer's MRU.
    void LCP_SEND_PROTOCOL_REJECT(std::uint16_t rejected_protocol, const std::uint8_t* information,
                                  std::int32_t length);

private:
    void JUDGE_AUTH();
};

// LCP option numbers.
constexpr std::uint8_t LCP_MRU = 1, LCP_ACCM = 2, LCP_AP = 3, LCP_QP = 4, LCP_MAGIC = 5, LCP_PFC = 7,
                       LCP_ACFC = 8;
constexpr std::uint16_t PPP_LQR = 0xC025;
constexpr std::uint16_t MIN_MRU = 40;
constexpr std::uint16_t MAX_MRU = 1500;
