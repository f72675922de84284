// The dialer's main window: owns the dial engine, shows its progress, runs
// its 10-ms state machine, offers the user's commands and runs the manual
// and scripted logins. TMyDialer turns the engine's hooks into changes of
// this window.
//
// While the engine is busy (a login, the password prompt, an error box),
// every command that would act on it (Redial, Disconnect, Close, a profile
// change, the tray menu, the close message, a script's quit) goes through
// the engine's request: it is recorded, ends the prompt or the script, and
// runs when the engine's outermost call returns.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dialer/app/dialer2.h"
#include "dialer/app/dialer3.h"
#include "dialer/app/dialer4.h"
#include "dialer/app/dialstuff.h"
#include "dialer/app/filechooser.h"
#include "dialer/app/man3.h"
#include "dialer/app/script32.h"
#include "dialer/app/statictext.h"
#include "dialer/app/winexports.h"
#include "platform/win32/messages.h"

class TDialerWindow;

class TMyDialer : public Tdialer {
public:
    TMyDialer(TDialerWindow& window, DialerExports& exports, DialLine& line, DialLinks& links, DialClock& clock);

    void ShowLine1(ShortString text) override;
    void ShowLine2(ShortString text) override;
    void ShowStatus1(ShortString text) override;
    void ShowStatus2(ShortString text) override;
    void ShowError(ShortString message, ShortString detail) override;
    void StateChanged() override;
    void ShowProgress(std::int32_t step) override;
    bool AskPassword(ShortString& user_name, ShortString& password) override;
    void ManualLogin() override;
    void ScriptLogin() override;
    void EndInteraction() override;
    void CarryOut(DialRequest request) override;

    TDialerWindow& window;
};

// The window's own messages, posted to itself.
inline constexpr win32::UINT WM_TRAYNOTIFY = win32::WM_USER + 1000;
inline constexpr win32::UINT WM_DIALER_SHOWHIDE = win32::WM_USER + 1001;
inline constexpr win32::UINT WM_DIALER_STARTUP = win32::WM_USER + 1002;
inline constexpr win32::UINT WM_DIALER_CLOSE = win32::WM_USER + 1003;
// The mouse messages of the tray callback.
inline constexpr win32::LPARAM WM_LBUTTONDBLCLK = 0x0203;
inline constexpr win32::LPARAM WM_RBUTTONDOWN = 0x0204;
inline constexpr win32::LPARAM WM_RBUTTONDBLCLK = 0x0206;

// What the window needs of the program: the stack's exports, the line,
// links and clock of the engine, and the program's secondary forms.
struct TDialerParts {
    DialerExports& stack;
    WindowExports& store;
    DialLine& line;
    DialLinks& links;
    DialClock& clock;
};

class TDialerWindow : public QWidget, private script32::ScriptHost {
public:
    explicit TDialerWindow(const TDialerParts& parts, QWidget* owner = nullptr);
    ~TDialerWindow() override;

    // The secondary forms, created by the main block after this one.
    TPasswordDialog* PasswordDialog = nullptr;
    TDialerSettings* DialerSettings = nullptr;
    TNewProfile* NewProfile = nullptr;
    TScriptWindow* ScriptWindow = nullptr;
    void SetForms(TPasswordDialog* password, TDialerSettings* settings, TNewProfile* profile, TScriptWindow* script);

    // Components.
    TStaticText* Image1;
    QComboBox* ProfileSelector;
    TStaticText* Line1;
    TStaticText* Line2;
    TStaticText* Label1;
    QGroupBox* GroupBox1;
    QLabel* StatusLabel1;
    QLabel* Statuslabel2;
    QProgressBar* ProgressBar1;
    QCheckBox* Logging;
    QLabel* Label2;
    TStaticText* Logname1;
    QPushButton* RedialButton;
    QPushButton* DisconnectButton;
    QPushButton* CloseButton;
    QMenu* PopupMenu1;
    QAction* Properties1;
    QAction* Modemproperties1;
    QAction* Hide1;
    QAction* ShowScripterWindow;
    QAction* EditScript1;
    QMenu* PopupMenu2;
    QAction* Login1;
    QAction* Bye1;
    QAction* Close1;
    QAction* Properties2;
    QMenu* PopupMenu3;
    QAction* NewDialerProfile1;
    QAction* DeleteDialerProfile1;
    QAction* Properties3;
    QTimer* Timer1;
    std::array<QPixmap, 2> ImageList1;
    TFileChooser SaveDialog1{TFileChooser::Kind::kSave};
    TFileChooser OpenDialog1{TFileChooser::Kind::kOpen};
    QSystemTrayIcon* TrayIcon = nullptr;

    // Fields.
    std::unique_ptr<TMyDialer> dialer;
    ShortString tray_tip;
    std::int32_t command_line_interface = 0;
    bool show_dialer = false;
    ShortString login_script;

    // Builds the engine and claims the interface; false when the program
    // is to end (its message was shown).
    bool FormCreate();
    // Hangs up, releases the interface and frees the engine; once.
    void FormClose();
    bool Closed() const { return closed_; }

    void SetButtons(bool active);
    void Timer1Timer();
    void RedialButtonClick();
    void Login1Click();
    void DisconnectButtonClick();
    void Bye1Click();
    void Hide1Click();
    void CloseButtonClick();
    void Close1Click();
    void LoggingClick();
    void Logname1Click();
    void ProfileSelectorChange();
    void NewDialerProfile1Click();
    void DeleteDialerProfile1Click();
    void Properties1Click();
    void Modemproperties1Click();
    void ShowScripterWindowClick();
    void EditScript1Click();
    void ManualLogin();
    void ScriptLogin();

    // Posts one of the window's messages to itself.
    void PostMessage(win32::UINT message, win32::WPARAM wparam = 0, win32::LPARAM lparam = 0);
    // The tray icon stands for the window where a tray exists; elsewhere
    // the window itself stays reachable (hiding minimizes it).
    bool HasTray() const { return use_tray_; }
    void SetUseTray(bool on) { use_tray_ = on; }

    // The program's message loop is told to end (a test replaces it).
    std::function<void()> OnQuit;
    // The editor that "Edit Script" starts with the script's name.
    std::string editor_program = "notepad";

    // The engine's request has carried out a window command.
    void CarryOutRequest(DialRequest request);
    void EndInteraction();

    // ScriptHost: only the script window's keys reach a login; a waiting
    // request stops it as ESC does.
    bool PollEscape() override;
    void DispatchMessages() override;
    int TerminalKey() override;
    void PostQuit() override;
    script32::ScriptUnit& ScriptUnit() { return script_unit_; }

protected:
    bool event(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void HandleMessage(win32::UINT message, win32::WPARAM wparam, win32::LPARAM lparam);
    void Startup();
    void ShowHide(win32::WPARAM what);
    void TrayNotify(win32::LPARAM mouse);
    void AddTrayIcon();
    void RemoveTrayIcon();
    void UpdateTrayIcon();
    void ShowWindowNow();
    void FinishClose();
    void ChangeProfile();
    void ShowLogName(bool relative_to_program);
    std::string ProgramFolder() const;
    void Message(const std::string& text);
    WindowExports& store() { return parts_.store; }

    TDialerParts parts_;
    script32::ScriptUnit script_unit_;
    bool use_tray_ = false;
    bool closed_ = false;
    bool initialised_ = false;  // Init ran, so Done is due
    bool closing_ = false;
    bool image_active_ = false;
    std::int32_t shown_seconds_ = -1;
};

// The session time as hh:nn:ss.
std::string SessionTimeText(std::int32_t seconds);
