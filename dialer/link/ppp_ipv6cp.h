// The IPv6 Control Protocol (RFC 5072): the 64-bit interface identifier
// from which the stack builds this side's link-local address.
#pragma once

#include <array>

#include "dialer/link/ppp_fsm.h"

constexpr std::uint8_t IPV6CP_INTERFACE_ID = 1, IPV6CP_COMPRESSION = 2;

using InterfaceId = std::array<std::uint8_t, 8>;

// 4 zero bytes, then the first 4 hex digits of the folded MD5 of the text.
InterfaceId IPV6CP_DERIVE(const ShortString& text);
// From this machine: the volume serial in hex and the link's name.
InterfaceId IPV6CP_FROM_MACHINE(const ShortString& link_name);
// From a given identifier: its 8 bytes as the text.
InterfaceId IPV6CP_FROM_ID(const InterfaceId& id);

class TIpv6cpFsm : public TPppFsm {
public:
    explicit TIpv6cpFsm(PppOwner* owner_link);
    int OPTIONS(std::uint8_t* data, std::int32_t& length, int mode) override;

    std::uint8_t reserved = 15;
    InterfaceId remembered = {};  // the peer's identifier last judged
    // The peer suggested our identifier: later requests keep to it instead
    // of the machine's (which the peer found taken). Cleared by RESTART.
    std::uint8_t suggestion_taken = 0;
    void RESTART();
};

// Global switch: IPV6CP runs only while it is set.
extern std::uint8_t IPV6_ENABLED;
