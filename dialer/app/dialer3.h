// The dialer properties dialog: login, dialling, link and TCP/IP pages of
// one dialer interface, and its modem configuration.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include <cstdint>
#include <functional>

#include "dialer/app/filechooser.h"
#include "dialer/app/statictext.h"

class TDialerSettings : public QDialog {
public:
    explicit TDialerSettings(QWidget* owner = nullptr);

    // The interface the dialog edits, set before it is shown.
    std::int32_t InterfaceNumber = 0;

    QTabWidget* PageControl1;
    QWidget* LoginOptions;
    QLineEdit* Username;
    QLineEdit* Password;
    QCheckBox* SavePassword;
    QLineEdit* PhoneNumber;
    QWidget* DialingOptions;
    QComboBox* DialOptions;
    QLineEdit* MaxRedials;
    QLineEdit* SessTimeout;
    QLineEdit* UnloadTimeout;
    QCheckBox* ShowDialerOnLogin;
    QCheckBox* AutoRedial;
    QPushButton* ModemConfigButton;
    QWidget* SLIPPPPOptions;
    QComboBox* SLIP_PPP;
    QCheckBox* CSLIP;
    QComboBox* LoginOption;
    TStaticText* Loginfilename;
    QLineEdit* IPAddress;
    QLineEdit* MTUSetting;
    QCheckBox* IPv6Enabled;
    QWidget* TCPOptions;
    QLineEdit* DNSList;
    QLineEdit* DomainList;
    QPushButton* OkButton;
    QPushButton* CancelButton;
    TFileChooser OpenDialog1{TFileChooser::Kind::kOpen};

    // The smallest MTU an IPv4 link may have; 0 is no MTU at all.
    static constexpr int kMinMtu = 68;
    static constexpr int kMaxMtu = 65535;
    // The typed MTU, or 0 when it is not a number from kMinMtu to kMaxMtu.
    int TypedMtu() const;

    void FormShow();
    void LoginOptionChange();
    void SLIP_PPPChange();
    void LoginfilenameClick();
    void ModemConfigButtonClick();
    // Runs the modem configuration of InterfaceNumber (the main block
    // gives the procedure; the main window's menu runs it too).
    void ModemConfig();
    std::function<void(TDialerSettings&)> OnModemConfig;

    void done(int result) override;

protected:
    void showEvent(QShowEvent* e) override;
};
