/*
 * Makes the PPP and SLIP links behind the session interfaces the engine works with. Each session
 * wraps one link, passes calls and settings on to it, and deletes it with itself. One Links object
 * makes the sessions; the caller gets a raw pointer and has to delete the session to free the
 * link.
 */
#include "dialer/app/dial_links.h"

#include "dialer/link/ppp_ipv6cp.h"
#include "dialer/link/ppp_link.h"
#include "dialer/link/slip_link.h"

namespace {

class PppLinkSession final : public PppSession {
public:
    explicit PppLinkSession(TPppLink* link) : link_(link) {}
    ~PppLinkSession() override { delete link_; }
    // A copy would delete the same link a second time.
    PppLinkSession(const PppLinkSession&) = delete;
    PppLinkSession& operator=(const PppLinkSession&) = delete;

    Driver& IFACE() override { return *link_; }
    void SET_AUTH(const ShortString& user, const ShortString& password) override {
        link_->user_name = user;
        link_->password = password;
    }
    void START() override { link_->START(); }
    void STOP() override { link_->STOP(); }
    std::uint8_t LINK_STATE() override { return link_->link_state; }
    ShortString STATUS_TEXT() override { return link_->status_text; }
    ShortString TAKE_FAILURE_TEXT() override {
        // Read and emptied in one call, so a failure's text is handed out once.
        ShortString text = link_->failure_text;
        link_->failure_text = ShortString();
        return text;
    }
    std::uint16_t TAKE_CAME_UP() override { return link_->TAKE_CAME_UP(); }
    std::uint16_t ONLINE_MTU() override { return link_->ONLINE_MTU(); }
    bool TAKE_IPV6_UP() override {
        // The flag is lowered as it is reported: the next call gives false until the link raises
        // it again.
        if (!link_->ipv6_up) return false;
        link_->ipv6_up = 0;
        return true;
    }

private:
    TPppLink* link_;
};

class SlipLinkSession final : public SlipSession {
public:
    explicit SlipLinkSession(TSlipLink* link) : link_(link) {}
    ~SlipLinkSession() override { delete link_; }
    SlipLinkSession(const SlipLinkSession&) = delete;
    SlipLinkSession& operator=(const SlipLinkSession&) = delete;

    Driver& IFACE() override { return *link_; }
    void SET_CSLIP(bool on) override { link_->compressed_slip = on ? 1 : 0; }

private:
    TSlipLink* link_;
};

class Links final : public DialLinks {
public:
    PppSession* NEW_PPP(SerialLine& line) override {
        TPppLink* link = new TPppLink(&line);  // the packet heap: nullptr when short
        // No session is made around a missing link, since its methods use link_ without a test.
        return link ? new PppLinkSession(link) : nullptr;
    }
    SlipSession* NEW_SLIP(SerialLine& line) override {
        TSlipLink* link = new TSlipLink(&line);
        return link ? new SlipLinkSession(link) : nullptr;
    }
    void SET_IPV6_ENABLED(bool on) override { IPV6_ENABLED = on ? 1 : 0; }
};

}  // namespace

DialLinks& StandardDialLinks() {
    static Links links;
    return links;
}
