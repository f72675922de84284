// Authentication of this side to the peer after LCP: PAP (RFC 1334) and
// CHAP with MD5 (RFC 1994). Either also answers a peer that authenticates
// itself to us.
#pragma once

#include <span>

#include "dialer/link/ppp_fsm.h"
#include "driver/services/md5.h"

class TPapFsm : public TPppFsm {
public:
    explicit TPapFsm(PppOwner* owner_link) : TPppFsm(owner_link, PPP_PAP) {}
    void RECEIVE(PACKET*& packet) override;
    int OPTIONS(std::uint8_t* data, std::int32_t& length, int mode) override;
};

// The CHAP-MD5 response value: MD5 of the identifier, the secret and the
// challenge value, whatever their lengths.
MD5::Digest CHAP_RESPONSE(std::uint8_t identifier, const ShortString& secret, std::span<const std::uint8_t> challenge);

class TChapFsm : public TPppFsm {
public:
    explicit TChapFsm(PppOwner* owner_link) : TPppFsm(owner_link, PPP_CHAP) {}
    void RECEIVE(PACKET*& packet) override;
    int OPTIONS(std::uint8_t* data, std::int32_t& length, int mode) override;

    // The last Challenge this side sent, for the peer's Response.
    std::uint8_t challenge_value[4] = {};
    std::uint8_t challenge_id = 0;
    std::uint8_t challenge_sent = 0;
};
