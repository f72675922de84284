// The TCP/IP manager's main window: the profile selector, the pages, the
// interface list with its address and dialer panels, the DNS and domain
// edits, the tray icon and the popup menus. What it reads and writes lives
// in mansettings (the stack and the store) and manlines (the modem lines);
// the trace and socket pages (managerviews) and the utilities page
// (utilpage) are units of their own that the window builds on its pages.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/common/textfile.h"
#include "platform/win32/messages.h"

#include "manager/stackcalls.h"

class TNewProfile;
class TNewInterface;
class TAdvancedSettings;
namespace man1 {
class TManagerViews;
}
namespace manager {
class TUtilitiesPage;
}

// Window messages of the form (0x7E9 is not used).
inline constexpr win32::UINT WM_TRAYNOTIFY = 0x7E8;
inline constexpr win32::UINT WM_PINGDONE = 0x7EA;
inline constexpr win32::UINT WM_TRACEDONE = 0x7EB;
inline constexpr win32::UINT WM_DIGDONE = 0x7EC;
inline constexpr win32::UINT WM_STARTUPCHECK = 0x7ED;

// Page indexes of PageControl1.
inline constexpr int kTraceOptionsPage = 0;
inline constexpr int kTcpipSettingsPage = 1;
inline constexpr int kSocketStatusPage = 2;
inline constexpr int kUtilitiesPage = 3;
inline constexpr int kRamparoPage = 4;

// The program's main text output: every diagnostic line of the window goes
// here, and the trace page binds it to its view.
TextFiles::TextFile& StandardOutput();

class TManagerWindow : public QWidget {
    Q_OBJECT
public:
    // Builds the controls and the pages; the main block then runs
    // FormCreate. `args` are the program's parameters without its name.
    explicit TManagerWindow(QStringList args = {}, QWidget* owner = nullptr);
    ~TManagerWindow() override;

    // The window's handle: the job records carry it. A message posted to it
    // (win32::PostMessage, from any thread) is handled on the window's
    // thread: the window owns the process's message sink.
    win32::HWND Handle() const { return handle_; }

    // ---- Components
    QMenu* MainPopupMenu;
    QAction* Hide1;
    QAction* Alwaysontop;
    QAction* About1;
    QAction* Help1;

    QFrame* Panel1;
    QComboBox* ProfileSelector;
    QMenu* ProfilePopupMenu;
    QAction* New1;
    QAction* Delete1;
    QStatusBar* StatusBar1;
    QLabel* StatusPanel;  // the status bar's one panel

    QTabWidget* PageControl1;
    QWidget* TraceOptions;
    QWidget* TCPIPSettings;
    QWidget* SocketStatus;
    QWidget* Utilities;
    QWidget* Ramparo;

    QListWidget* InterfaceList;
    QMenu* InterfacePopupMenu;
    QAction* AddInt;
    QAction* RemoveInt;
    QAction* Refresh1;
    QFrame* NDISPanel;
    QFrame* DialerPanel;
    QFrame* NonePanel;

    QLineEdit* Int_IPAddress;
    QLineEdit* int_netmask;
    QLineEdit* int_Gateway;
    QLineEdit* int_MTU;
    QLineEdit* Int_IPv6Address;
    QLineEdit* Int_IPv6Gateway;
    QCheckBox* Int_IPv6autoconfig;
    QPushButton* InterfaceApplyButton;

    QLineEdit* Username;
    QLineEdit* Password;
    QLineEdit* PhoneNumber;
    QCheckBox* SavePassword;
    QCheckBox* AutoRedial;
    QLineEdit* MaxRedials;
    QComboBox* DialOptions;
    QLineEdit* SessTimeout;
    QPushButton* ModemConfigButton;
    QLineEdit* dialer_MTU;
    QPushButton* DialerApplyButton;

    QFrame* Panel5;
    QLineEdit* DNSList;
    QLineEdit* DomainList;
    QPushButton* AdvancedButton;
    QPushButton* OtherApplyButton;

    QCheckBox* NATEnabled;
    QListWidget* RulesList;
    QMenu* RamparoPopup;
    QComboBox* Ruletype;
    QLineEdit* LocalNet;
    QLineEdit* LocalMask;
    QLineEdit* ForwardHost;
    QLineEdit* PortNum;
    QComboBox* ProtBox;
    QPushButton* UpdateButton;

    // The pages of their own units, built on TraceOptions and SocketStatus,
    // and in place of Utilities.
    man1::TManagerViews* Views;
    manager::TUtilitiesPage* UtilitiesPage;

    // The dialogs, created with the window and kept for the whole run.
    TNewProfile* NewProfile;
    TNewInterface* NewInterface;
    TAdvancedSettings* AdvancedSettings;

    // ---- Operations
    void FormCreate();
    bool FormCloseQuery();
    void FormClose();
    void StartupCheck();

    void addtotooltray();
    void removefromtooltray();
    void TrayNotify(QSystemTrayIcon::ActivationReason reason);
    void Hide1Click();
    void AlwaysontopClick();
    void About1Click();
    void Help1Click();

    void CheckInterfaces();
    void showinterface(int slot);
    void InterfaceListClick();
    void InterfaceListDblClick();
    void Refresh1Click();
    void InterfaceApplyButtonClick();
    void Int_IPv6autoconfigClick();
    void AddIntClick();
    void RemoveIntClick();

    void setprofile();
    void showprofile();
    void showdnslist();
    void OtherApplyButtonClick();
    void DialerApplyButtonClick();
    void ModemConfiguration();
    void ModemConfigButtonClick();
    void AdvancedButtonClick();
    void NewProfileButtonClick();
    void RemoveProfileButtonClick();
    void ProfileSelectorChange();

    // The saved page ("SelectedPage" under the manager's registry key).
    void LoadSelectedPage();
    void SaveSelectedPage();

    // ---- Seams: how modal dialogs and message boxes are run. Tests replace
    // them to answer without a user.
    std::function<int(QDialog&)> ExecDialog;
    std::function<QMessageBox::StandardButton(QMessageBox::Icon, const QString& title, const QString& text,
                                              QMessageBox::StandardButtons buttons)>
        ShowMessage;

protected:
    bool event(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;

private:
    void BuildForm();
    QWidget* BuildSettingsPage();
    QWidget* BuildRamparoPage();
    void WndProc(const win32::MSG& msg);
    void SetStatus(const QString& text);
    int SelectedSlot() const;

    QStringList args_;
    win32::HWND handle_ = 0;
    QSystemTrayIcon* tray_ = nullptr;
    man1::WinsockStack stack_;
    // The names behind the add dialog's items: adapters first, then lines.
    std::vector<std::string> candidates_;
    bool closed_ = false;
    bool filling_ = false;  // CheckInterfaces is refilling the list
};
