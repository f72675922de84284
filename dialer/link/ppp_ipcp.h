// The IP Control Protocol (RFC 1332): this side's address from the peer, the
// peer's address as gateway, Van Jacobson compression.
#pragma once

#include "dialer/link/ppp_fsm.h"

constexpr std::uint8_t IPCP_ADDRESSES = 1, IPCP_COMPRESSION = 2, IPCP_ADDRESS = 3;
constexpr std::uint16_t IPCP_VJ = 0x002D;

class TIpcpFsm : public TPppFsm {
public:
    TIpcpFsm(PppOwner* owner_link, std::uint8_t slots);
    int OPTIONS(std::uint8_t* data, std::int32_t& length, int mode) override;

    std::uint8_t max_slot;  // the highest VJ slot this side offers
};

// Entry 1 of the interface's IPv4 addresses, made when there is none.
ADDRESS_ENTRY& LINK_ADDRESS(Driver& link);
