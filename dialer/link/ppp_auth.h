// Authentication of this side to the peer after LCP: PAP (RFC 1334) and
// CHAP with MD5 (RFC 1994). Either also answers a peer that authenticates
// itself to us.
#pragma once

#include <span>

#include "dialer/link/ppp_fsm.h"
#include "driver/services/md5.h"

// What PAP and CHAP share: the trace line of an accepted login, the first
// failure text of a rejected one, and the layer's moves on either.
void AUTH_ACCEPTED(const char* title, const ShortString& message);
void AUTH_REJECTED(PppOwner& owner, const char* title, const ShortString& message);

class TAuthFsm : public TPppFsm {
public:
    using TPppFsm::TPppFsm;

protected:
    // The peer accepted this side (OPTIONS mode 2): up, once; or refused it
    // (mode 3): down and stopped.
    void PEER_ACCEPTED(std::uint8_t* data, std::int32_t length);
    void PEER_REFUSED(std::uint8_t* data, std::int32_t length);
};

class TPapFsm : public TAuthFsm {
public:
    explicit TPapFsm(PppOwner* owner_link) : TAuthFsm(owner_link, PPP_PAP) {}
    void RECEIVE_CODE(std::uint8_t code, std::uint8_t* data, std::int32_t length) override;
    int OPTIONS(std::uint8_t* data, std::int32_t& length, int mode) override;
};

// The CHAP-MD5 response value: MD5 of the identifier, the secret and the
// challenge value, whatever their lengths.
MD5::Digest CHAP_RESPONSE(std::uint8_t identifier, const ShortString& secret, std::span<const std::uint8_t> challenge);

class TChapFsm : public TAuthFsm {
public:
    explicit TChapFsm(PppOwner* owner_link) : TAuthFsm(owner_link, PPP_CHAP) {}
    void RECEIVE_CODE(std::uint8_t code, std::uint8_t* data, std::int32_t length) override;
    int OPTIONS(std::uint8_t* data, std::int32_t& length, int mode) override;

    // The last Challenge this side sent, for the peer's Response.
    std::uint8_t challenge_value[4] = {};
    std::uint8_t challenge_id = 0;
    std::uint8_t challenge_sent = 0;
};
