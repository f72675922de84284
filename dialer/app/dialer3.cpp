/*
 * Builds a tabbed settings form and keeps dependent controls in step with the choices that govern
 * them. The constructor creates the pages one after another and connects the signals last; from
 * then on the handlers enable the script name or the CSLIP box by the chosen list index. Values go
 * in and out through the public controls, as nothing here loads or stores settings. On OK, done()
 * asks TypedMtu() for a usable MTU before it lets the dialog close, while Cancel closes without
 * that check.
 */
#include "dialer/app/dialer3.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QVBoxLayout>

#include "client/common/windosex.h"
#include "dialer/app/formstyle.h"
#include "dialer/app/msgbox.h"

using formstyle::Caption;

TDialerSettings::TDialerSettings(QWidget* owner) : QDialog(owner) {
    setObjectName("DialerSettings");
    setWindowTitle("Dialer Settings");
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName("PageControl1");

    // The pages start without a parent; addTab hands each one to PageControl1, which then deletes
    // it. The controls are children of their page and go with it.
    LoginOptions = new QWidget;
    LoginOptions->setObjectName("LoginOptions");
    Username = formstyle::Edit(LoginOptions, "Username");
    Password = formstyle::PasswordEdit(LoginOptions, "Password");
    SavePassword = formstyle::Check(LoginOptions, "SavePassword", "Sa&ve Password");
    SavePassword->setChecked(true);
    PhoneNumber = formstyle::Edit(LoginOptions, "PhoneNumber");
    {
        auto* f = new QFormLayout(LoginOptions);
        f->addRow(Caption(LoginOptions, "&Username", Username), Username);
        f->addRow(Caption(LoginOptions, "&Password", Password), Password);
        // The empty label puts the box in the field column, in line with the edits above it.
        f->addRow(QString(), SavePassword);
        f->addRow(Caption(LoginOptions, "Pho&ne number(s)", PhoneNumber), PhoneNumber);
    }
    PageControl1->addTab(LoginOptions, "Login");

    DialingOptions = new QWidget;
    DialingOptions->setObjectName("DialingOptions");
    DialOptions = formstyle::DropDownList(DialingOptions, "DialOptions",
                                          {"No automatic login", "Login on application load",
                                           "Login/logout on application load/unload", "Login on network activity"});
    MaxRedials = formstyle::Edit(DialingOptions, "MaxRedials", 10);
    SessTimeout = formstyle::Edit(DialingOptions, "SessTimeout", 10);
    UnloadTimeout = formstyle::Edit(DialingOptions, "UnloadTimeout", 10);
    ShowDialerOnLogin = formstyle::Check(DialingOptions, "ShowDialerOnLogin", "Sho&w window on login/logout");
    AutoRedial = formstyle::Check(DialingOptions, "AutoRedial", "A&utomatic redial if disconnected");
    ModemConfigButton = formstyle::Button(DialingOptions, "ModemConfigButton", "M&odem configuration...");
    {
        auto* f = new QFormLayout(DialingOptions);
        f->addRow(DialOptions);
        f->addRow(Caption(DialingOptions, "&Max Redials", MaxRedials), MaxRedials);
        f->addRow(Caption(DialingOptions, "Session &timeout", SessTimeout), SessTimeout);
        f->addRow(Caption(DialingOptions, "&Unload timeout", UnloadTimeout), UnloadTimeout);
        f->addRow(QString(), ShowDialerOnLogin);
        f->addRow(QString(), AutoRedial);
        f->addRow(QString(), ModemConfigButton);
    }
    PageControl1->addTab(DialingOptions, "Dialing");

    SLIPPPPOptions = new QWidget;
    SLIPPPPOptions->setObjectName("SLIPPPPOptions");
    // The order of these entries is a contract: index 1 means SLIP in SLIP_PPPChange() and
    // wherever the choice is turned into the slip property.
    SLIP_PPP = formstyle::DropDownList(SLIPPPPOptions, "SLIP_PPP", {"PPP", "SLIP"});
    CSLIP = formstyle::Check(SLIPPPPOptions, "CSLIP", "&CSLIP (VJ Compression)");
    // The stored login option is the index in this list, and LoginOptionChange() tests for index
    // 2, so new entries belong at the end.
    LoginOption = formstyle::DropDownList(SLIPPPPOptions, "LoginOption",
                                          {"Automatic login", "Manual login", "Scripted login"});
    Loginfilename = new TStaticText(SLIPPPPOptions);
    Loginfilename->setObjectName("Loginfilename");
    Loginfilename->setToolTip("Click here to select script file");
    IPAddress = formstyle::Edit(SLIPPPPOptions, "IPAddress", 15);
    MTUSetting = formstyle::Edit(SLIPPPPOptions, "MTUSetting", 5);
    // The validator alone is not enough: it lets a partial number such as 5 stand in the field,
    // since more digits could make it valid. That is why done() checks the range again.
    MTUSetting->setValidator(new QIntValidator(kMinMtu, kMaxMtu, MTUSetting));
    IPv6Enabled = formstyle::Check(SLIPPPPOptions, "IPv6Enabled", "IPv6 Enabled");
    {
        auto* f = new QFormLayout(SLIPPPPOptions);
        f->addRow(Caption(SLIPPPPOptions, "Connection &type", SLIP_PPP), SLIP_PPP);
        f->addRow(QString(), CSLIP);
        f->addRow(Caption(SLIPPPPOptions, "&Login style", LoginOption), LoginOption);
        f->addRow(Caption(SLIPPPPOptions, "Login &script name", Loginfilename), Loginfilename);
        f->addRow(Caption(SLIPPPPOptions, "&IP address", IPAddress), IPAddress);
        f->addRow(Caption(SLIPPPPOptions, "MTU", MTUSetting), MTUSetting);
        f->addRow(QString(), IPv6Enabled);
    }
    PageControl1->addTab(SLIPPPPOptions, "SLIP/PPP");

    TCPOptions = new QWidget;
    TCPOptions->setObjectName("TCPOptions");
    DNSList = formstyle::Edit(TCPOptions, "DNSList");
    DomainList = formstyle::Edit(TCPOptions, "DomainList");
    {
        auto* f = new QFormLayout(TCPOptions);
        f->addRow(Caption(TCPOptions, "DNS server(s)", DNSList), DNSList);
        f->addRow(Caption(TCPOptions, "Domain search list", DomainList), DomainList);
    }
    PageControl1->addTab(TCPOptions, "TCP/IP ");
    PageControl1->setCurrentIndex(0);

    QHBoxLayout* panel = formstyle::OkCancel(this, OkButton, CancelButton);
    auto* all = new QVBoxLayout(this);
    all->addWidget(PageControl1);
    all->addLayout(panel);

    OpenDialog1.DefaultExt = "cmd";
    OpenDialog1.Filter = "Quenlo Script files|*.cmd";
    OpenDialog1.HideReadOnly = true;
    OpenDialog1.FileMustExist = true;

    // Connected only now because the handlers use controls made later than the lists that trigger
    // them; LoginOptionChange(), for one, needs Loginfilename.
    connect(LoginOption, &QComboBox::currentIndexChanged, this, [this] { LoginOptionChange(); });
    connect(SLIP_PPP, &QComboBox::currentIndexChanged, this, [this] { SLIP_PPPChange(); });
    connect(ModemConfigButton, &QPushButton::clicked, this, [this] { ModemConfigButtonClick(); });
    Loginfilename->OnClick = [this] { LoginfilenameClick(); };
    resize(400, 320);
}

// Runs at each show, not just the first, so the script name matches the login style even if that
// was set while the dialog was hidden.
void TDialerSettings::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    FormShow();
}

void TDialerSettings::FormShow() { LoginOptionChange(); }

// Only "Scripted login", index 2, makes the script name clickable; the other styles leave the name
// visible but disabled.
void TDialerSettings::LoginOptionChange() { Loginfilename->setEnabled(LoginOption->currentIndex() == 2); }

// Disabling CSLIP under PPP keeps its tick, so going to PPP and back to SLIP loses nothing.
void TDialerSettings::SLIP_PPPChange() { CSLIP->setEnabled(SLIP_PPP->currentIndex() == 1); }

// The label gets only a shortened path for display. The chosen file itself stays in
// OpenDialog1.FileName, and that is what ReadDialerSettings() takes as the login script. A
// cancelled chooser leaves the label as it was.
void TDialerSettings::LoginfilenameClick() {
    if (!OpenDialog1.Execute(this)) return;
    Loginfilename->setText(QString::fromStdString(windosex::RELATIVE_TO_CWD(ShortString(OpenDialog1.FileName)).str()));
}

void TDialerSettings::ModemConfigButtonClick() { ModemConfig(); }

void TDialerSettings::ModemConfig() {
    // The dialog passes itself along so that the procedure can tell from InterfaceNumber which
    // modem to configure; with no procedure set, the button does nothing.
    if (OnModemConfig) OnModemConfig(*this);
}

// Zero can stand for failure because it lies below kMinMtu. Blanks around the number are ignored:
// " 1500 " gives 1500, while 67, 70000, "abc" and an empty field all give 0.
int TDialerSettings::TypedMtu() const {
    bool ok = false;
    const int mtu = MTUSetting->text().trimmed().toInt(&ok);
    return ok && mtu >= kMinMtu && mtu <= kMaxMtu ? mtu : 0;
}

// Both accept() and reject() of QDialog end up here, so this is the one place that can refuse to
// close. Returning before QDialog::done keeps the dialog open with all its fields untouched.
void TDialerSettings::done(int result) {
    if (result == QDialog::Accepted && TypedMtu() == 0) {
        // The stack would take an MTU too small for any datagram; the
        // dialog stays open on the field instead.
        PageControl1->setCurrentWidget(SLIPPPPOptions);
        msgbox::Show(this, {"The MTU must be a number from 68 to 65535.", "Dialer Settings", msgbox::kOk,
                            msgbox::kExclamation});
        // Done after the message box, which takes the focus while it is open; with the text
        // selected, the next key typed replaces the refused value.
        MTUSetting->setFocus();
        MTUSetting->selectAll();
        return;
    }
    QDialog::done(result);
}
