/*
 * Builds the dialer's main window and joins it to the dialing engine. FormCreate makes the engine,
 * picks profile and interface and starts the timer that drives the engine; TMyDialer carries the
 * engine's reports back to the widgets. Buttons and menus turn into engine requests, and the
 * engine hands a close, quit or profile change to CarryOutRequest, which posts it as an event to
 * keep the work out of the engine's own call. FormClose takes it all down and clears dialer, which
 * is why the handlers test that pointer first.
 */
#include "dialer/app/dialer1.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include <charconv>
#include <cstdio>

#include "client/common/formstyle.h"
#include "client/common/ipdef.h"
#include "client/common/machine.h"
#include "client/common/strstuff.h"
#include "client/common/windosex.h"
#include "dialer/app/dialerprops.h"
#include "dialer/app/msgbox.h"
#include "platform/win32/process.h"

namespace {

using formstyle::MenuItem;

constexpr const char* kCaption = "Quenlo Winsock Dialer";

// One of the window's own messages on Qt's event queue.
class TWindowMessage : public QEvent {
public:
    // The message number itself serves as the Qt event type, which is how event() knows these
    // objects again and may cast to this class.
    TWindowMessage(win32::UINT message, win32::WPARAM w, win32::LPARAM l)
        : QEvent(static_cast<QEvent::Type>(message)), message_(message), wparam(w), lparam(l) {}
    win32::UINT message_;
    win32::WPARAM wparam;
    win32::LPARAM lparam;
};

// Carries out a close decided by the engine's request, outside the engine's
// own call.
const auto kFinishCloseEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
// Both registered types have to lie outside WM_TRAYNOTIFY to WM_DIALER_CLOSE, because event()
// tests that range first and casts what falls in it.
const auto kProfileChangeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

QString Q(const ShortString& s) { return QString::fromLatin1(s.text, s.len); }
QString Q(const std::string& s) { return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size())); }
// Text crosses between the two string types as Latin-1, one byte for one character, so a typed
// character beyond Latin-1 is lost here.
ShortString S(const QString& s) { return ShortString(s.toLatin1().toStdString()); }

// The two images: the line in use, and the line idle.
QPixmap LineImage(bool active) {
    // A QPixmap needs the application object, so the images are drawn in the window's constructor
    // and not as globals.
    QPixmap p(32, 32);
    p.fill(Qt::transparent);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    g.setPen(QPen(Qt::black, 1));
    g.setBrush(active ? QColor(0, 160, 60) : QColor(150, 150, 150));
    g.drawRoundedRect(3, 9, 26, 16, 4, 4);
    g.setBrush(active ? QColor(255, 220, 0) : QColor(90, 90, 90));
    g.drawEllipse(QPoint(9, 17), 3, 3);
    g.drawEllipse(QPoint(23, 17), 3, 3);
    g.drawLine(12, 17, 20, 17);
    return p;
}

TStaticText* Sunken(QWidget* owner, const char* name) {
    auto* t = new TStaticText(owner);
    t->setObjectName(name);
    return t;
}

}  // namespace

// 3725 seconds give 3725 / 3600 = 1, 62 % 60 = 2 and 3725 % 60 = 5, so "01:02:05". From 360000
// seconds on the hours take three digits; a negative count shows as zero.
std::string SessionTimeText(std::int32_t seconds) {
    if (seconds < 0) seconds = 0;
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
}

// ---- TMyDialer

TMyDialer::TMyDialer(TDialerWindow& w, DialerExports& exports, DialLine& line, DialLinks& links, DialClock& clock)
    : Tdialer(exports, line, links, clock), window(w) {}

void TMyDialer::ShowLine1(ShortString text) { window.Line1->setText(Q(text)); }
void TMyDialer::ShowLine2(ShortString text) { window.Line2->setText(Q(text)); }
void TMyDialer::ShowStatus1(ShortString text) { window.StatusLabel1->setText(Q(text)); }
void TMyDialer::ShowStatus2(ShortString text) { window.Statuslabel2->setText(Q(text)); }

void TMyDialer::ShowError(ShortString message, ShortString detail) {
    msgbox::Show(&window, {message.str() + "\r\n" + detail.str(), "Quenlo Winsock Dialer Error", msgbox::kOk,
                           msgbox::kExclamation});
}

// Shows a state change of the engine. Showing and hiding the window are posted, so they happen
// from the event loop and not within the engine's call; the buttons and texts are set at once.
// Going online puts the window away whatever show_dialer says.
void TMyDialer::StateChanged() {
    switch (state.load()) {
        case dsOffline:
            if (window.show_dialer) window.PostMessage(WM_DIALER_SHOWHIDE, 0);
            window.SetButtons(false);
            window.tray_tip = "Quenlo Dialer - offline";
            break;
        case dsDialling:
            if (window.show_dialer) window.PostMessage(WM_DIALER_SHOWHIDE, 0);
            window.SetButtons(true);
            window.tray_tip = "Quenlo Dialer - dialing";
            break;
        case dsNegotiating: break;
        case dsOnline: window.PostMessage(WM_DIALER_SHOWHIDE, 1); break;
        case dsUnloading:
            // Qt keeps the order of the two posts: the tray icon goes first, then the engine is
            // asked to close.
            window.PostMessage(WM_DIALER_SHOWHIDE, 2);
            window.PostMessage(WM_DIALER_CLOSE);
            break;
        default: break;
    }
    // SetButtons refreshed the icon while tray_tip still held the old text, so the new one is set
    // here.
    if (window.TrayIcon) window.TrayIcon->setToolTip(Q(window.tray_tip));
}

void TMyDialer::ShowProgress(std::int32_t step) { window.ProgressBar1->setValue(step); }

// Runs the password dialog and waits for it. user and pass change only on an accepted answer with
// no interruption meanwhile; without a dialog the answer is a refusal.
bool TMyDialer::AskPassword(ShortString& user, ShortString& pass) {
    TPasswordDialog* d = window.PasswordDialog;
    if (!d) return false;
    d->PPPUsername->setText(Q(user));
    d->PPPPassword->setText(Q(pass));
    const bool ok = d->exec() == QDialog::Accepted && !Interrupted();
    if (ok) {
        user = S(d->PPPUsername->text());
        pass = S(d->PPPPassword->text());
    }
    // The dialog keeps no copy of the password once it is closed.
    d->PPPPassword->clear();
    return ok;
}

void TMyDialer::ManualLogin() { window.ManualLogin(); }
void TMyDialer::ScriptLogin() { window.ScriptLogin(); }
void TMyDialer::EndInteraction() { window.EndInteraction(); }
void TMyDialer::CarryOut(DialRequest request) { window.CarryOutRequest(request); }

// ---- TDialerWindow

TDialerWindow::TDialerWindow(const TDialerParts& parts, QWidget* owner)
    : QWidget(owner), parts_(parts), script_unit_(*this) {
    setObjectName("DialerWindow");
    setWindowTitle("Quenlo Dialer");
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    // The first image is the active line and the second the idle one, so the list is indexed with
    // active ? 0 : 1.
    ImageList1 = {LineImage(true), LineImage(false)};

    Image1 = Sunken(this, "Image1");
    Image1->setFrameStyle(QFrame::NoFrame);
    Image1->setFixedSize(33, 33);
    Image1->setAlignment(Qt::AlignCenter);
    Image1->setToolTip("Click here to redial");
    ProfileSelector = new QComboBox(this);
    ProfileSelector->setObjectName("ProfileSelector");
    ProfileSelector->setEditable(false);
    ProfileSelector->setToolTip("Profile selector - Press right mouse button for menu");
    Line1 = Sunken(this, "Line1");
    Line2 = Sunken(this, "Line2");
    Label1 = Sunken(this, "Label1");
    Label1->setAlignment(Qt::AlignCenter);
    Label1->setMinimumWidth(Label1->fontMetrics().horizontalAdvance("000:00:00") + 8);
    GroupBox1 = new QGroupBox("Status", this);
    GroupBox1->setObjectName("GroupBox1");
    StatusLabel1 = new QLabel(GroupBox1);
    StatusLabel1->setObjectName("StatusLabel1");
    StatusLabel1->setWordWrap(true);
    Statuslabel2 = new QLabel(GroupBox1);
    Statuslabel2->setObjectName("Statuslabel2");
    Statuslabel2->setWordWrap(true);
    ProgressBar1 = new QProgressBar(GroupBox1);
    ProgressBar1->setObjectName("ProgressBar1");
    ProgressBar1->setRange(0, 10);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    {
        auto* g = new QVBoxLayout(GroupBox1);
        g->addWidget(StatusLabel1);
        g->addWidget(Statuslabel2);
        g->addWidget(ProgressBar1);
    }
    Logging = formstyle::Check(this, "Logging", "Logging");
    Logging->setToolTip("Toggles Logging to file");
    Label2 = new QLabel("Log name", this);
    Label2->setObjectName("Label2");
    Logname1 = Sunken(this, "Logname1");
    Logname1->setToolTip("Click here to create/select log file");
    RedialButton = formstyle::Button(this, "RedialButton", "&Redial");
    RedialButton->setDefault(true);
    RedialButton->setToolTip("Redial a new session");
    DisconnectButton = formstyle::Button(this, "DisconnectButton", "&Disconnect");
    DisconnectButton->setEnabled(false);
    DisconnectButton->setToolTip("Disconnect this session");
    CloseButton = formstyle::Button(this, "CloseButton", "&Close");
    CloseButton->setToolTip("Close down the dialer");

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName("PopupMenu1");
    Properties1 = MenuItem(PopupMenu1, "Properties1", "&Dialer Properties...");
    Modemproperties1 = MenuItem(PopupMenu1, "Modemproperties1", "&Modem properties...");
    Hide1 = MenuItem(PopupMenu1, "Hide1", "&Hide");
    ShowScripterWindow = MenuItem(PopupMenu1, "ShowScripterWindow", "&Show Scripter Window");
    ShowScripterWindow->setCheckable(true);
    EditScript1 = MenuItem(PopupMenu1, "EditScript1", "&Edit Script");
    PopupMenu2 = new QMenu(this);
    PopupMenu2->setObjectName("PopupMenu2");
    Login1 = MenuItem(PopupMenu2, "Login1", "&Login");
    Bye1 = MenuItem(PopupMenu2, "Bye1", "&Bye");
    Bye1->setEnabled(false);
    Close1 = MenuItem(PopupMenu2, "Close1", "&Close");
    PopupMenu2->addSeparator();
    Properties2 = MenuItem(PopupMenu2, "Properties2", "P&roperties");
    PopupMenu3 = new QMenu(this);
    PopupMenu3->setObjectName("PopupMenu3");
    NewDialerProfile1 = MenuItem(PopupMenu3, "NewDialerProfile1", "&New Dialer Profile");
    DeleteDialerProfile1 = MenuItem(PopupMenu3, "DeleteDialerProfile1", "&Delete Dialer Profile");
    PopupMenu3->addSeparator();
    Properties3 = MenuItem(PopupMenu3, "Properties3", "P&roperties");

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    // Each timeout is one engine tick, so up to about 100 a second; FormCreate starts the timer.
    Timer1->setInterval(10);

    SaveDialog1.DefaultExt = "log";
    SaveDialog1.Filter = "Log files|*.log";
    OpenDialog1.DefaultExt = "CMD";
    OpenDialog1.FileName = "login.cmd";
    OpenDialog1.Filter = "Quenlo Command Scripts (*.CMD)|*.CMD";

    auto* grid = new QGridLayout(this);
    grid->addWidget(Image1, 0, 0, 2, 1);
    grid->addWidget(ProfileSelector, 0, 1, 1, 2);
    grid->addWidget(Label1, 0, 3);
    grid->addWidget(Line1, 1, 1, 1, 3);
    grid->addWidget(Line2, 2, 1, 1, 3);
    grid->addWidget(GroupBox1, 3, 0, 1, 4);
    grid->addWidget(Logging, 4, 0, 1, 2);
    grid->addWidget(Label2, 5, 0, 1, 1);
    grid->addWidget(Logname1, 5, 1, 1, 3);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(RedialButton);
    buttons->addWidget(DisconnectButton);
    buttons->addWidget(CloseButton);
    grid->addLayout(buttons, 6, 0, 1, 4);
    grid->setColumnStretch(2, 1);
    Line1->setMinimumWidth(260);
    StatusLabel1->setMinimumHeight(StatusLabel1->fontMetrics().height() * 2);
    Statuslabel2->setMinimumHeight(Statuslabel2->fontMetrics().height() * 2);
    Image1->setPixmap(ImageList1[1]);

    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenu1->popup(mapToGlobal(at)); });
    ProfileSelector->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ProfileSelector, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenu3->popup(ProfileSelector->mapToGlobal(at)); });

    Image1->OnClick = [this] { RedialButtonClick(); };
    Logname1->OnClick = [this] { Logname1Click(); };
    // activated comes from a choice by the user and not from setCurrentIndex, so filling the list
    // in code starts no profile change. clicked on the Logging box is likewise not sent by
    // setChecked.
    connect(ProfileSelector, &QComboBox::activated, this, [this] { ProfileSelectorChange(); });
    connect(Logging, &QCheckBox::clicked, this, [this] { LoggingClick(); });
    connect(RedialButton, &QPushButton::clicked, this, [this] { RedialButtonClick(); });
    connect(DisconnectButton, &QPushButton::clicked, this, [this] { DisconnectButtonClick(); });
    connect(CloseButton, &QPushButton::clicked, this, [this] { CloseButtonClick(); });
    connect(Properties1, &QAction::triggered, this, [this] { Properties1Click(); });
    connect(Properties2, &QAction::triggered, this, [this] { Properties1Click(); });
    connect(Properties3, &QAction::triggered, this, [this] { Properties1Click(); });
    connect(Modemproperties1, &QAction::triggered, this, [this] { Modemproperties1Click(); });
    connect(Hide1, &QAction::triggered, this, [this] { Hide1Click(); });
    connect(ShowScripterWindow, &QAction::triggered, this, [this] { ShowScripterWindowClick(); });
    connect(EditScript1, &QAction::triggered, this, [this] { EditScript1Click(); });
    connect(Login1, &QAction::triggered, this, [this] { Login1Click(); });
    connect(Bye1, &QAction::triggered, this, [this] { Bye1Click(); });
    connect(Close1, &QAction::triggered, this, [this] { Close1Click(); });
    connect(NewDialerProfile1, &QAction::triggered, this, [this] { NewDialerProfile1Click(); });
    connect(DeleteDialerProfile1, &QAction::triggered, this, [this] { DeleteDialerProfile1Click(); });
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });

    use_tray_ = QSystemTrayIcon::isSystemTrayAvailable();
    OnQuit = [] { QCoreApplication::quit(); };
    script_unit_.base_folder = ProgramFolder();
    // Taken after the layout is filled, as sizeHint depends on it.
    setFixedSize(sizeHint());
}

// FormClose has no effect a second time, so a window already closed can be destroyed, and one that
// was not still shuts its engine down while the widgets exist.
TDialerWindow::~TDialerWindow() { FormClose(); }

// The pointers are kept and not deleted here. Each may be null, and the handlers that use them
// test for that.
void TDialerWindow::SetForms(TPasswordDialog* password, TDialerSettings* settings, TNewProfile* profile,
                             TScriptWindow* script) {
    PasswordDialog = password;
    DialerSettings = settings;
    NewProfile = profile;
    ScriptWindow = script;
    // Hiding the window unticks the menu item; setChecked does not send triggered, so
    // ShowScripterWindowClick is not run by this.
    if (ScriptWindow) ScriptWindow->OnHidden = [this] { ShowScripterWindow->setChecked(false); };
}

std::string TDialerWindow::ProgramFolder() const { return windosex::FILE_DIR(windosex::PROGRAM_PATH()).str(); }

void TDialerWindow::Message(const std::string& text) {
    msgbox::Show(this, {text, kCaption, msgbox::kOk, msgbox::kNoIcon});
}

// Sets up the engine and the selections; false means, after a message to the user, that there is
// nothing to dial with. The order matters: a profile named on the command line is loaded before
// the current name is read and before the engine is initialised.
bool TDialerWindow::FormCreate() {
    tray_tip = "Quenlo Dialer";
    dialer = std::make_unique<TMyDialer>(*this, parts_.stack, parts_.line, parts_.links, parts_.clock);

    ProfileSelector->clear();
    // Profiles are numbered from 1, and the first empty name ends the list.
    for (int i = 1;; ++i) {
        ShortString name;
        parts_.stack.get_profilename(&name, i, 2);
        if (name.empty()) break;
        ProfileSelector->addItem(Q(name));
    }

    const std::string option = machine::PARAM_OPTION_STR("profile");
    // The text \xFF means that the option was not given, so an empty name is still looked up and
    // refused.
    if (option != "\xFF") {
        std::string name = option;
        // A tilde stands for a blank: Home~Office becomes "Home Office" and needs no quotes on the
        // command line.
        for (char& c : name)
            if (c == '~') c = ' ';
        // MatchFixedString ignores case, so the list's own spelling is loaded below and not the
        // typed one.
        const int found = ProfileSelector->findText(Q(name), Qt::MatchFixedString);
        if (found < 0) {
            Message("The profile \"" + name + "\" either does not exist or does not use a dialer interface.");
            return false;
        }
        store().load_profile(S(ProfileSelector->itemText(found)));
    }

    ShortString current;
    parts_.stack.get_profilename(&current, 0, 0);
    ProfileSelector->setCurrentIndex(ProfileSelector->findText(Q(current), Qt::MatchFixedString));

    command_line_interface = 0;
    const std::string plain = machine::PARAM_PLAIN(1).str();
    std::int32_t number = 0;
    // The whole argument has to be a positive number that fits: "2" gives 2, while "2x", "-1" and
    // an overflowing value leave command_line_interface at 0, meaning none was asked for.
    const auto [end, error] = std::from_chars(plain.data(), plain.data() + plain.size(), number);
    if (!plain.empty() && error == std::errc() && end == plain.data() + plain.size() && number > 0)
        command_line_interface = number;

    std::int32_t count = 0;
    // Set before Init, so FormClose calls Done even when Init fails.
    initialised_ = true;
    if (!dialer->Init(command_line_interface, count)) {
        if (command_line_interface != 0) Message("The requested dialer interface is not available.");
        else if (count > 0) Message("There are no free dialer interfaces.");
        else Message("The profile \"" + current.str() + "\" does not use a dialer interface.");
        return false;
    }
    // Posted, so Startup runs once the settings read below are in place.
    PostMessage(WM_DIALER_STARTUP);
    AddTrayIcon();
    const std::int32_t n = dialer->interface_number;
    show_dialer = (parts_.stack.get_interfacesetting_i(n, "show-dialer") & 0xFF) != 0;
    ShortString script;
    store().get_interfacesetting_s(&script, n, "login-script");
    login_script = script.empty() ? ShortString(ProgramFolder()) + std::string_view("login.cmd") : script;
    Logging->setChecked(dialer->logging != 0);
    ShowLogName(true);
    Timer1->start();
    return true;
}

void TDialerWindow::FormClose() {
    if (closed_) return;
    // Raised before anything is taken down: messages still in the queue are then dropped by
    // HandleMessage. The timer stops before the engine goes, and Done comes before its
    // destruction.
    closed_ = true;
    Timer1->stop();
    RemoveTrayIcon();
    if (dialer && initialised_) dialer->Done();
    dialer.reset();
}

void TDialerWindow::ShowLogName(bool relative_to_program) {
    if (!dialer) return;
    const ShortString shown = relative_to_program ? windosex::RELATIVE_PATH(dialer->log_file_name, ShortString(ProgramFolder()))
                                                  : windosex::RELATIVE_TO_CWD(dialer->log_file_name);
    Logname1->setText(Q(shown));
}

// ---- messages

void TDialerWindow::PostMessage(win32::UINT message, win32::WPARAM wparam, win32::LPARAM lparam) {
    // Qt owns the posted event and deletes it after delivery, so it must come from new.
    QCoreApplication::postEvent(this, new TWindowMessage(message, wparam, lparam));
}

bool TDialerWindow::event(QEvent* e) {
    const auto type = static_cast<win32::UINT>(e->type());
    if (type >= WM_TRAYNOTIFY && type <= WM_DIALER_CLOSE) {
        auto* m = static_cast<TWindowMessage*>(e);
        HandleMessage(m->message_, m->wparam, m->lparam);
        return true;
    }
    if (e->type() == kFinishCloseEvent) {
        FinishClose();
        return true;
    }
    if (e->type() == kProfileChangeEvent) {
        ChangeProfile();
        return true;
    }
    return QWidget::event(e);
}

void TDialerWindow::HandleMessage(win32::UINT message, win32::WPARAM wparam, win32::LPARAM lparam) {
    if (closed_) return;
    switch (message) {
        case WM_TRAYNOTIFY: TrayNotify(lparam); break;
        case WM_DIALER_SHOWHIDE: ShowHide(wparam); break;
        case WM_DIALER_STARTUP: Startup(); break;
        case WM_DIALER_CLOSE:
            // Asks the engine instead of closing here; the window goes later, through
            // CarryOutRequest and FinishClose.
            if (dialer) dialer->Request(DialRequest::Close);
            break;
        default: break;
    }
}

void TDialerWindow::Startup() {
    if (!dialer) return;
    // Without an interface on the command line the window shows itself. With one it stays out of
    // the way: just the tray icon, or a minimised window where there is no tray.
    if (command_line_interface == 0) PostMessage(WM_DIALER_SHOWHIDE, 0);
    else if (!use_tray_) showMinimized();
    if (dialer->dial_option == doLoginOnLoad || dialer->dial_option == doLoginLogoutOnLoad) dialer->Dial(1);
}

void TDialerWindow::ShowWindowNow() {
    if (!isVisible()) {
        // Centred when it was hidden; a visible or minimised window keeps its place.
        const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
        if (screen) move(screen->availableGeometry().center() - rect().center());
    }
    showNormal();
    raise();
    activateWindow();
}

void TDialerWindow::ShowHide(win32::WPARAM what) {
    switch (what) {
        case 0: ShowWindowNow(); break;
        case 1:
            // Without a tray icon the user could not bring a hidden window back, so it is
            // minimised.
            if (use_tray_) hide();
            else showMinimized();
            break;
        case 2: RemoveTrayIcon(); break;
        default: break;
    }
}

void TDialerWindow::TrayNotify(win32::LPARAM mouse) {
    switch (mouse) {
        case WM_LBUTTONDBLCLK: ShowWindowNow(); break;
        case WM_RBUTTONDOWN:
            PopupMenu2->popup(QCursor::pos());
            PostMessage(win32::WM_USER);
            break;
        case WM_RBUTTONDBLCLK: RedialButtonClick(); break;
        default: break;
    }
}

void TDialerWindow::AddTrayIcon() {
    if (!use_tray_ || TrayIcon) return;
    TrayIcon = new QSystemTrayIcon(this);
    TrayIcon->setIcon(QIcon(ImageList1[image_active_ ? 0 : 1]));
    TrayIcon->setToolTip(Q(tray_tip));
    connect(TrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // The tray's signals are turned into posted messages, so the menu or window opens from the
        // event loop and not inside the icon's own signal.
        if (reason == QSystemTrayIcon::DoubleClick) PostMessage(WM_TRAYNOTIFY, 0, WM_LBUTTONDBLCLK);
        else if (reason == QSystemTrayIcon::Context) PostMessage(WM_TRAYNOTIFY, 0, WM_RBUTTONDOWN);
    });
    TrayIcon->show();
}

void TDialerWindow::RemoveTrayIcon() {
    if (!TrayIcon) return;
    TrayIcon->hide();
    delete TrayIcon;
    TrayIcon = nullptr;
}

void TDialerWindow::UpdateTrayIcon() {
    if (!TrayIcon) return;
    TrayIcon->setIcon(QIcon(ImageList1[image_active_ ? 0 : 1]));
    TrayIcon->setToolTip(Q(tray_tip));
}

// ---- buttons and the tick

void TDialerWindow::SetButtons(bool active) {
    // Remembered for a tray icon made later. The same flag picks image, button text and menu
    // state: active offers Redial, Disconnect and Bye, idle offers Dial.
    image_active_ = active;
    DisconnectButton->setEnabled(active);
    RedialButton->setText(active ? "&Redial" : "&Dial");
    Bye1->setEnabled(active);
    if (!active) ProgressBar1->setValue(ProgressBar1->minimum());
    Image1->setPixmap(ImageList1[active ? 0 : 1]);
    QApplication::setWindowIcon(QIcon(ImageList1[active ? 0 : 1]));
    UpdateTrayIcon();
}

void TDialerWindow::Timer1Timer() {
    if (!dialer) return;
    dialer->Tick();
    // Events handled during the tick may have closed the form, so the pointer is read again.
    if (!dialer) return;
    // Ticks come far more often than seconds pass; the label and tray text change only when the
    // count does.
    if (dialer->online_seconds != shown_seconds_) {
        shown_seconds_ = dialer->online_seconds;
        const std::string text = SessionTimeText(shown_seconds_);
        Label1->setText(Q(text));
        tray_tip = ShortString("Quenlo Dialer (" + text + ")");
        UpdateTrayIcon();
    }
}

// ---- commands

void TDialerWindow::RedialButtonClick() {
    if (dialer) dialer->Request(DialRequest::Redial);
}
void TDialerWindow::Login1Click() { RedialButtonClick(); }

void TDialerWindow::DisconnectButtonClick() {
    if (!dialer) return;
    dialer->Request(DialRequest::Disconnect);
    if (dialer && !dialer->Busy()) SetButtons(false);
}
void TDialerWindow::Bye1Click() { DisconnectButtonClick(); }

void TDialerWindow::Hide1Click() { ShowHide(1); }

void TDialerWindow::CloseButtonClick() {
    if (dialer) dialer->Request(DialRequest::Close);
    else FinishClose();
}
void TDialerWindow::Close1Click() { CloseButtonClick(); }

void TDialerWindow::closeEvent(QCloseEvent* e) {
    // FinishClose sets closing_ before it calls close(), so that call gets through.
    if (closing_) {
        e->accept();
        return;
    }
    // The close box only puts the window away.
    e->ignore();
    ShowHide(1);
}

// Turns the engine's answer into an event for this window; Redial and Disconnect need no work here
// and fall through.
void TDialerWindow::CarryOutRequest(DialRequest request) {
    // Never inside the engine's own call: the close frees the engine.
    if (request == DialRequest::Close || request == DialRequest::Quit)
        QCoreApplication::postEvent(this, new QEvent(kFinishCloseEvent));
    else if (request == DialRequest::ProfileChange)
        QCoreApplication::postEvent(this, new QEvent(kProfileChangeEvent));
}

// Ends the program's window. A second queued close event finds closing_ set and does nothing.
// FormClose comes first, so that the engine is down before the window closes and OnQuit ends the
// event loop.
void TDialerWindow::FinishClose() {
    if (closing_) return;
    if (dialer && dialer->Busy()) {
        // A prompt or a login began meanwhile; the engine carries the close out after it.
        dialer->Request(DialRequest::Close);
        return;
    }
    FormClose();
    closing_ = true;
    close();
    if (OnQuit) OnQuit();
}

void TDialerWindow::EndInteraction() {
    // reject makes exec in AskPassword return without acceptance, so the engine gets a refusal.
    // Terminal and script logins notice the interruption through TerminalKey and PollEscape.
    if (PasswordDialog && PasswordDialog->isVisible()) PasswordDialog->reject();
    // An error box of the engine's (a failed dial) holds it busy too.
    msgbox::EndOpen();
}

void TDialerWindow::LoggingClick() {
    if (!dialer) return;
    if (!Logging->isChecked()) {
        const auto answer = msgbox::Show(
            this, {"Are your sure you wish to disable logging?", kCaption, msgbox::kYesNo, msgbox::kExclamation});
        // The click has already cleared the box, so any answer but Yes ticks it again and logging
        // stays on.
        if (answer != msgbox::kAnswerYes) Logging->setChecked(true);
    }
    dialer->logging = Logging->isChecked() ? 1 : 0;
}

void TDialerWindow::Logname1Click() {
    if (!dialer) return;
    SaveDialog1.FileName = Logname1->text().toLatin1().toStdString();
    if (!SaveDialog1.Execute(this)) return;
    dialer->log_file_name = ShortString(SaveDialog1.FileName);
    ShowLogName(false);
}

void TDialerWindow::ProfileSelectorChange() {
    // A request and no more: the chosen name is read from the selector in ChangeProfile, so the
    // latest of several quick choices is loaded.
    if (dialer) dialer->Request(DialRequest::ProfileChange);
}

void TDialerWindow::ChangeProfile() {
    if (!dialer) return;
    // The event can arrive while a dialog or login is running; the request is then handed back to
    // the engine for later.
    if (dialer->Busy()) {
        dialer->Request(DialRequest::ProfileChange);
        return;
    }
    store().load_profile(S(ProfileSelector->currentText()));
    dialer->Done();
    std::int32_t count = 0;
    if (!dialer->Init(command_line_interface, count))
        Message("There there appears to be no dialer interface for this profile.");
}

// Saves a profile under the new name, then copies the dialer settings of the old one interface by
// interface. The calls that read and write them work on the loaded profile, hence the switch to
// the old one and back on each pass.
void TDialerWindow::NewDialerProfile1Click() {
    if (!NewProfile) return;
    const ShortString old_name = S(ProfileSelector->currentText());
    NewProfile->ProfileName->clear();
    if (NewProfile->exec() != QDialog::Accepted) return;
    const ShortString new_name = S(NewProfile->ProfileName->text());
    if (new_name.empty()) return;
    store().save_profile(new_name);
    const int highest = parts_.stack.NumInterfaces();
    for (int i = 1; i <= highest; ++i) {
        int kind = 0;
        ShortString info;
        if (parts_.stack.GetInterfaceInfo(i, &kind, &info, 255) < 0 || kind != 2) continue;
        ShortString user, password, phones;
        std::uint8_t save = 0, redial = 0, option = 0;
        int max_redials = 0, timeout = 0;
        store().load_profile(old_name);
        parts_.stack.GetDialerSettings(i, &user, 255, &password, 255, &phones, 255, &save, &redial, &max_redials,
                                       &option, &timeout);
        store().load_profile(new_name);
        store().SetDialerSettings(i, user, password, phones, save, redial, max_redials, option, timeout);
    }
    ProfileSelector->addItem(Q(new_name));
    // setCurrentIndex does not send activated, so no profile change is requested; the new entry is
    // the last one.
    ProfileSelector->setCurrentIndex(ProfileSelector->count() - 1);
    Properties1Click();
}

void TDialerWindow::DeleteDialerProfile1Click() {
    // The last profile cannot go, so index 0 below exists.
    if (ProfileSelector->count() <= 1) {
        msgbox::Show(this, {"Cannot remove this profile.", "Remove Profile", msgbox::kOk, msgbox::kExclamation});
        return;
    }
    if (msgbox::Show(this, {"Are you sure you want to remove this profile?", "Remove Profile", msgbox::kYesNo,
                            msgbox::kQuestion}) != msgbox::kAnswerYes)
        return;
    store().delete_profile(S(ProfileSelector->currentText()));
    ProfileSelector->removeItem(ProfileSelector->currentIndex());
    ProfileSelector->setCurrentIndex(0);
    store().load_profile(S(ProfileSelector->itemText(0)));
}

void TDialerWindow::Properties1Click() {
    if (!DialerSettings || !dialer) return;
    TDialerSettings& d = *DialerSettings;
    const std::int32_t n = dialer->interface_number;
    d.InterfaceNumber = n;
    TDialerProperties p = ReadDialerProperties(parts_.stack, store(), n);
    // The window and the engine hold the values in use for these three, and they replace what was
    // read from the store.
    p.show_dialer = show_dialer;
    p.login_script = login_script.str();
    p.unload_timeout = dialer->unload_timeout;
    FillDialerSettings(d, p, ProgramFolder());
    if (d.exec() != QDialog::Accepted) {
        // Wiped on both ways out, so the hidden dialog does not keep the password.
        d.Password->clear();
        return;
    }
    const TDialerProperties typed = ReadDialerSettings(d, p);
    d.Password->clear();
    WriteDialerProperties(parts_.stack, store(), n, typed);
    show_dialer = typed.show_dialer;
    login_script = ShortString(typed.login_script);
    // The dialog ran an event loop, so the engine may be gone by now.
    if (dialer) dialer->unload_timeout = typed.unload_timeout;
}

void TDialerWindow::Modemproperties1Click() {
    if (!DialerSettings || !dialer) return;
    DialerSettings->InterfaceNumber = dialer->interface_number;
    DialerSettings->ModemConfig();
}

void TDialerWindow::ShowScripterWindowClick() {
    // Qt has already flipped the checkable item when triggered arrives, so its state is the wanted
    // one.
    if (ScriptWindow) ScriptWindow->setVisible(ShowScripterWindow->isChecked());
}

void TDialerWindow::EditScript1Click() {
    OpenDialog1.FileName = login_script.str();
    OpenDialog1.InitialDir = windosex::FILE_DIR(login_script).str();
    if (!OpenDialog1.Execute(this)) return;
    // The name is one argument of its own: blanks and shell characters in
    // it reach the editor as they are.
    win32::StartProgram({editor_program, OpenDialog1.FileName});
}

// ---- logins

void TDialerWindow::ManualLogin() {
    if (!ScriptWindow || !dialer) return;
    ScriptWindow->show();
    ScriptWindow->Display->Clear();
    // Keys left from before would otherwise be the first ones TerminalKey returns.
    ScriptWindow->ClearKeys();
    script32::TerminalLogin(script_unit_, dialer->line().SCRIPT_LINE(), ScriptWindow->Log);
    if (!ShowScripterWindow->isChecked()) ScriptWindow->hide();
}

void TDialerWindow::ScriptLogin() {
    if (!ScriptWindow || !dialer) return;
    ScriptWindow->show();
    ScriptWindow->Display->Clear();
    ScriptWindow->ClearKeys();
    bool quit = false, aborted = false, cancelled = false;
    script32::TVarList& vars = script_unit_.vars;
    // Values for the script, set before it starts; $ip is the one read back afterwards.
    vars.SetVar("$password", dialer->password.view());
    vars.SetVar("$username", dialer->user_name.view());
    vars.SetVar("$profile", ProfileSelector->currentText().toLatin1().toStdString());
    vars.SetVar("$phone", dialer->phone_list.view());
    vars.SetVar("%ppp", dialer->slip ? "0" : "1");
    // A script that sets no address leaves the configured one.
    vars.SetVar("$ip", "");
    script32::RunScript(script_unit_, login_script.view(), "", {quit, aborted, cancelled},
                        dialer->line().SCRIPT_LINE(), ScriptWindow->Log);
    // PollEscape handles events while the script runs, so the form may have been closed.
    if (!dialer) return;
    dialer->SetLinkAddress(ipdef::STR_IP(ShortString(vars.GetValue("$ip"))));
    if (quit || aborted || cancelled) {
        // The later tests win: a script both aborted and cancelled is reported as cancelled.
        std::string detail = "Script called program quit.";
        if (aborted) detail = "Script aborted.";
        if (cancelled) detail = "Script cancelled by user.";
        dialer->ShowError("Dialer scripting failed.", ShortString(detail));
        dialer->Hangup(true);
    }
    if (!ShowScripterWindow->isChecked()) ScriptWindow->hide();
}

// ---- the interpreter's window

bool TDialerWindow::PollEscape() {
    // Events are handled first, so a key pressed just now is seen. TakeEscape is called even when
    // the engine is interrupted, which uses up the key.
    QCoreApplication::processEvents();
    const bool escape = ScriptWindow && ScriptWindow->TakeEscape();
    return escape || (dialer && dialer->Interrupted());
}

// Keeps the window, its timer and the Disconnect button working while a script holds the thread.
void TDialerWindow::DispatchMessages() { QCoreApplication::processEvents(); }

int TDialerWindow::TerminalKey() {
    QCoreApplication::processEvents();
    // 27 is the Escape character: with no engine, an interrupted one or no script window, the
    // terminal gets an Escape as if typed.
    if (!dialer || dialer->Interrupted()) return 27;
    return ScriptWindow ? ScriptWindow->TakeKey() : 27;
}

void TDialerWindow::PostQuit() {
    // CarryOutRequest treats Quit like Close, so the engine's answer ends in FinishClose.
    if (dialer) dialer->Request(DialRequest::Quit);
}
