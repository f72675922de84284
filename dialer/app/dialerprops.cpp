/*
 * Carries one interface's settings between the store, a TDialerProperties value and the dialog's
 * controls. ReadDialerProperties() and FillDialerSettings() bring them to the screen;
 * ReadDialerSettings() and WriteDialerProperties() take them back. Each step works on a plain
 * value, so nothing typed reaches the store before the last one. Reading goes through both export
 * interfaces, and so does writing.
 */
#include "dialer/app/dialerprops.h"

#include "client/common/ipdef.h"
#include "client/common/strstuff.h"
#include "client/common/windosex.h"

namespace {

// Q and S both use Latin-1, one byte for each character, so stored bytes above 127 survive the
// trip through the dialog unchanged.
QString Q(const std::string& s) { return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size())); }
std::string S(const QString& s) { return s.toLatin1().toStdString(); }
std::int32_t Number(const QString& s) { return strstuff::STRI(ShortString(S(s))); }

// The i-th (from 1) blank-separated word of the list, empty past the last.
std::string Word(const std::string& list, int i) {
    ShortString rest(list);
    ShortString word;
    for (int k = 0; k < i; ++k) strstuff::PARSE(rest, 255, word);
    return word.str();
}

}  // namespace

TDialerProperties ReadDialerProperties(DialerExports& stack, WindowExports& store, std::int32_t n) {
    TDialerProperties p;
    ShortString user, password, phones;
    std::uint8_t save = 0, redial = 0, option = 0;
    stack.GetDialerSettings(n, &user, 255, &password, 255, &phones, 255, &save, &redial, &p.max_redials, &option, &p.session_timeout);
    p.user = user.str();
    p.password = password.str();
    p.phones = phones.str();
    p.save_password = save != 0;
    p.auto_redial = redial != 0;
    p.dial_option = option;
    stack.GetInterfaceSettings(n, &p.address, &p.netmask, &p.gateway, &p.mtu);
    // Only the low byte counts in these four settings. A result of -1 becomes 255, which
    // FillDialerSettings() then shows as the first login style, as it lies past the end of the
    // list.
    p.login_option = stack.get_interfacesetting_i(n, "loginoption") & 0xFF;
    p.slip = (stack.get_interfacesetting_i(n, "slip_ppp") & 0xFF) != 0;
    p.cslip = (stack.get_interfacesetting_i(n, "cslip") & 0xFF) != 0;
    p.ipv6 = (stack.get_interfacesetting_i(n, "ipv6_enabled") & 0xFF) != 0;
    for (int k = 1; k <= 4; ++k) {
        const std::uint32_t a = store.GetDNS(k);
        // Empty slots are skipped, so the list closes up: servers in slots 1 and 3 are read as two
        // words and written back to slots 1 and 2.
        if (a == 0) continue;
        if (!p.dns_list.empty()) p.dns_list += ' ';
        p.dns_list += ipdef::IP_STR(a).str();
    }
    ShortString domain;
    store.GetDomain(&domain, 255);
    p.domain_list = domain.str();
    return p;
}

void WriteDialerProperties(DialerExports& stack, WindowExports& store, std::int32_t n, const TDialerProperties& p) {
    const ShortString password = p.save_password ? ShortString(p.password) : ShortString();
    store.SetDialerSettings(n, ShortString(p.user), password, ShortString(p.phones), p.save_password ? 1 : 0, p.auto_redial ? 1 : 0, p.max_redials,
                        static_cast<std::uint8_t>(p.dial_option), p.session_timeout);
    stack.SetInterfaceSettings(n, p.address, p.netmask, p.gateway, p.mtu);
    store.set_interfacesetting_i(n, "loginoption", p.login_option);
    store.set_interfacesetting_i(n, "slip_ppp", p.slip ? 1 : 0);
    store.set_interfacesetting_i(n, "cslip", p.cslip ? 1 : 0);
    store.set_interfacesetting_i(n, "ipv6_enabled", p.ipv6 ? 1 : 0);
    store.set_interfacesetting_i(n, "show-dialer", p.show_dialer ? 1 : 0);
    for (int k = 1; k <= 4; ++k) {
        const std::string word = Word(p.dns_list, k);
        // All four slots are written each time. A slot without a word gets 0, which removes a
        // server deleted from the list; a fifth word is ignored.
        store.SetDNS(k, word.empty() ? 0 : ipdef::STR_IP(ShortString(word)));
    }
    store.SetDomain(ShortString(p.domain_list));
    store.savewinsocksettings();
    store.set_interfacesetting_s(ShortString(p.login_script), n, "login-script");
    store.set_interfacesetting_i(n, "unload-timeout", p.unload_timeout);
}

void FillDialerSettings(TDialerSettings& d, const TDialerProperties& p, const std::string& program_folder) {
    d.Username->setText(Q(p.user));
    d.Password->setText(Q(p.password));
    d.PhoneNumber->setText(Q(p.phones));
    d.SavePassword->setChecked(p.save_password);
    d.AutoRedial->setChecked(p.auto_redial);
    d.MaxRedials->setText(QString::number(p.max_redials));
    // A stored option outside the list falls back to the first entry, since an invalid index would
    // leave the box with no choice at all.
    d.DialOptions->setCurrentIndex(p.dial_option >= 0 && p.dial_option < d.DialOptions->count() ? p.dial_option : 0);
    d.LoginOption->setCurrentIndex(p.login_option >= 0 && p.login_option < d.LoginOption->count() ? p.login_option
                                                                                                   : 0);
    d.SLIP_PPP->setCurrentIndex(p.slip ? 1 : 0);
    // Set directly because the list emits no change signal when its index stays the same, and
    // SLIP_PPPChange() would then not run. The LoginOptionChange() call at the end is there for
    // the same reason.
    d.CSLIP->setEnabled(p.slip);
    d.CSLIP->setChecked(p.cslip);
    d.IPv6Enabled->setChecked(p.ipv6);
    d.IPAddress->setText(Q(ipdef::IP_STR(p.address).str()));
    d.ShowDialerOnLogin->setChecked(p.show_dialer);
    d.Loginfilename->setText(Q(windosex::RELATIVE_PATH(ShortString(p.login_script), ShortString(program_folder)).str()));
    // The label above holds a relative path for display only; the path as stored is kept here and
    // comes back unchanged from ReadDialerSettings() unless another file is chosen.
    d.OpenDialog1.FileName = p.login_script;
    d.MTUSetting->setText(QString::number(p.mtu));
    d.SessTimeout->setText(QString::number(p.session_timeout));
    d.UnloadTimeout->setText(QString::number(p.unload_timeout));
    d.DNSList->setText(Q(p.dns_list));
    d.DomainList->setText(Q(p.domain_list));
    d.LoginOptionChange();
}

TDialerProperties ReadDialerSettings(const TDialerSettings& d, const TDialerProperties& was) {
    TDialerProperties p = was;
    p.user = S(d.Username->text());
    p.password = S(d.Password->text());
    p.phones = S(d.PhoneNumber->text());
    p.save_password = d.SavePassword->isChecked();
    p.auto_redial = d.AutoRedial->isChecked();
    p.max_redials = Number(d.MaxRedials->text());
    p.dial_option = d.DialOptions->currentIndex();
    p.session_timeout = Number(d.SessTimeout->text());
    p.address = ipdef::STR_IP(ShortString(S(d.IPAddress->text())));
    // This is 0 for an unusable entry, but done() does not let OK close the dialog with one, so
    // after an accepted dialog it is from 68 to 65535.
    p.mtu = d.TypedMtu();
    p.login_option = d.LoginOption->currentIndex();
    p.slip = d.SLIP_PPP->currentIndex() == 1;
    p.cslip = d.CSLIP->isChecked();
    p.ipv6 = d.IPv6Enabled->isChecked();
    p.show_dialer = d.ShowDialerOnLogin->isChecked();
    p.dns_list = S(d.DNSList->text());
    p.domain_list = S(d.DomainList->text());
    p.login_script = d.OpenDialog1.FileName;
    p.unload_timeout = Number(d.UnloadTimeout->text());
    return p;
}
