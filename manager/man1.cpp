/*
 * Runs the manager's main window: it builds the tabbed form, shows the settings of the selected
 * interface slot and stores the edited fields when an Apply button is pressed. The constructor
 * creates the window handle and the widgets, FormCreate then fills them, and FormClose saves what
 * is kept between runs. Posted window messages may come from any thread and travel through
 * DeliverMessage and a Qt event to WndProc in the window's own thread. Settings are read and
 * stored through mansettings and wsock32. Edits arm the Apply buttons, and a refill or an apply
 * disarms them again.
 */
#include "manager/man1.h"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <map>
#include <mutex>

#include "client/common/formstyle.h"
#include "client/common/hex.h"
#include "manager/aboutbox.h"
#include "client/common/man3.h"
#include "manager/man4.h"
#include "manager/man5.h"
#include "manager/managerviews.h"
#include "manager/manlines.h"
#include "manager/mansettings.h"
#include "manager/ntadapters.h"
#include "manager/utilpage.h"
#include "platform/win32/registry.h"
#include "winsock/extensions.h"

namespace {

// Shared by LoadSelectedPage and SaveSelectedPage, which open it under HKEY_LOCAL_MACHINE.
constexpr const char* kCfgpanelKey = "\\SOFTWARE\\Quenlo\\Winsock\\4.0\\Cfgpanel";
constexpr const char* kTitle = "Quenlo Winsock";

// A window message handed to the window's thread.
class MessageEvent : public QEvent {
public:
    // The type number is taken from Qt once and kept in a static, whose first initialisation C++
    // makes thread-safe; DeliverMessage may be the first caller, on any thread.
    // TManagerWindow::event compares with the same number before it casts.
    static QEvent::Type Kind() {
        static const int kind = QEvent::registerEventType();
        return static_cast<QEvent::Type>(kind);
    }
    explicit MessageEvent(const win32::MSG& m) : QEvent(Kind()), msg(m) {}
    // A copy, because the event is handled later, when the poster's own structure may be gone.
    win32::MSG msg;
};

// The windows that take posted messages, by handle. Posters run on any
// thread; a window leaves the map before it is destroyed, and Qt drops the
// events still queued for it.
std::mutex g_windows_mutex;
// The pointers are not owned. The constructor enters a window once its form is built, and the
// destructor removes it before doing anything else.
std::map<win32::HWND, QObject*> g_windows;

// postEvent is called with the lock still held, so a window cannot leave the map and be destroyed
// between the lookup and the post. Qt owns the event from then on. A message for an unknown handle
// is dropped.
void DeliverMessage(const win32::MSG& m) {
    std::lock_guard<std::mutex> g(g_windows_mutex);
    auto it = g_windows.find(m.hwnd);
    if (it != g_windows.end()) QCoreApplication::postEvent(it->second, new MessageEvent(m));
}

using formstyle::MenuItem;
using formstyle::Named;

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QLineEdit* e) { return e->text().toStdString(); }

// Two lookups, the first from an adapter name to its description, the second from a dialer name to
// its device name. CheckInterfaces and showinterface hand them to mansettings with their reads.
mansettings::Namer Names() {
    return {[](const ShortString& n) { return ShortString(ntadapters::AdapterDescription(n.str())); },
            [](const ShortString& n) { return manlines::DialerDeviceName(n); }};
}

}  // namespace

// The static local gives the whole program one object, created at the first call and so
// independent of the order in which source files set up their globals.
TextFiles::TextFile& StandardOutput() {
    static TextFiles::TextFile output;
    return output;
}

TManagerWindow::TManagerWindow(QStringList args, QWidget* owner) : QWidget(owner), args_(std::move(args)) {
    setObjectName("ManagerWindow");
    // The handlers open their dialogs and messages through these two members rather than by
    // calling exec themselves, so both must be set before a handler can run.
    ExecDialog = [](QDialog& d) { return d.exec(); };
    ShowMessage = [this](QMessageBox::Icon icon, const QString& title, const QString& text,
                         QMessageBox::StandardButtons buttons) {
        QMessageBox box(icon, title, text, buttons, this);
        return static_cast<QMessageBox::StandardButton>(box.exec());
    };
    // Must come before BuildForm, which hands handle_ to the utilities page. Without a handle the
    // window is not entered in the map, and FormCreate falls back on a timer for the startup
    // check.
    handle_ = win32::CreateWindowHandle();
    BuildForm();
    if (handle_) {
        std::lock_guard<std::mutex> g(g_windows_mutex);
        g_windows[handle_] = this;
    }
    // Set last, when the map already holds the window, so that a message arriving at once finds
    // it.
    win32::SetMessageSink(DeliverMessage);
}

TManagerWindow::~TManagerWindow() {
    {
        // Once this lock is released no poster can reach the object any more, so the handle and
        // the widgets can go. Erasing a handle that was never entered does nothing.
        std::lock_guard<std::mutex> g(g_windows_mutex);
        g_windows.erase(handle_);
    }
    if (handle_) win32::DestroyWindowHandle(handle_);
    removefromtooltray();
}

// ---------------------------------------------------------------- the form

void TManagerWindow::BuildForm() {
    setWindowTitle("Quenlo TCP/IP Manager");
    resize(456, 405);
    setToolTip("Right click for main menu");

    MainPopupMenu = Named(new QMenu(this), "MainPopupMenu");
    Hide1 = MenuItem(MainPopupMenu, "Hide1", "Hide");
    Alwaysontop = MenuItem(MainPopupMenu, "Alwaysontop", "Always on &Top");
    Alwaysontop->setCheckable(true);
    About1 = MenuItem(MainPopupMenu, "About1", "&About");
    Help1 = MenuItem(MainPopupMenu, "Help1", "&Help");
    Help1->setShortcut(QKeySequence(Qt::Key_F1));
    addAction(Help1);  // F1 anywhere in the window
    connect(Hide1, &QAction::triggered, this, [this] { Hide1Click(); });
    connect(Alwaysontop, &QAction::triggered, this, [this] { AlwaysontopClick(); });
    connect(About1, &QAction::triggered, this, [this] { About1Click(); });
    connect(Help1, &QAction::triggered, this, [this] { Help1Click(); });

    Panel1 = Named(new QFrame(this), "Panel1");
    ProfileSelector = Named(new QComboBox(Panel1), "ProfileSelector");
    ProfileSelector->setToolTip("Right click here for profile menu");
    ProfileSelector->setMinimumWidth(185);
    ProfilePopupMenu = Named(new QMenu(this), "ProfilePopupMenu");
    New1 = MenuItem(ProfilePopupMenu, "New1", "&New");
    Delete1 = MenuItem(ProfilePopupMenu, "Delete1", "&Delete");
    ProfileSelector->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ProfileSelector, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& p) { ProfilePopupMenu->popup(ProfileSelector->mapToGlobal(p)); });
    connect(New1, &QAction::triggered, this, [this] { NewProfileButtonClick(); });
    connect(Delete1, &QAction::triggered, this, [this] { RemoveProfileButtonClick(); });
    // Only the user's choice loads a profile, not a selection made here.
    connect(ProfileSelector, &QComboBox::activated, this, [this] { ProfileSelectorChange(); });
    auto* top = new QHBoxLayout(Panel1);
    top->setContentsMargins(4, 4, 4, 4);
    top->addWidget(ProfileSelector);
    top->addStretch();

    PageControl1 = Named(new QTabWidget(this), "PageControl1");
    PageControl1->setUsesScrollButtons(false);  // the tabs wrap instead
    // The pages are made without a parent; addTab below gives them to the tab widget, which then
    // owns them. TraceOptions and SocketStatus must exist before the views are created, as both
    // are passed to them.
    TraceOptions = Named(new QWidget, "TraceOptions");
    TCPIPSettings = BuildSettingsPage();
    SocketStatus = Named(new QWidget, "SocketStatus");
    Views = new man1::TManagerViews(stack_, TraceOptions, SocketStatus);
    UtilitiesPage = new manager::TUtilitiesPage(nullptr, handle_);
    // The page's row of tools is wider than the designed window: it scrolls
    // rather than widening every page.
    auto* scroller = Named(new QScrollArea, "Utilities");
    scroller->setWidgetResizable(true);
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidget(UtilitiesPage);
    Utilities = scroller;
    Ramparo = BuildRamparoPage();
    // The order of the tabs is also a stored format, since SaveSelectedPage writes the index:
    // Trace Options is 0, TCP/IP settings 1 and Ramparo rules 4. A tab put in between would make
    // saved numbers open a different page, and kTcpipSettingsPage and kRamparoPage have to agree
    // with the order too.
    PageControl1->addTab(TraceOptions, "Trace Options");
    PageControl1->addTab(TCPIPSettings, "TCP/IP settings");
    PageControl1->addTab(SocketStatus, "Socket Status");
    PageControl1->addTab(Utilities, "Utilities");
    PageControl1->addTab(Ramparo, "Ramparo rules");
    // The page that stays in front when LoadSelectedPage finds nothing usable.
    PageControl1->setCurrentIndex(kTcpipSettingsPage);

    StatusBar1 = Named(new QStatusBar(this), "StatusBar1");
    StatusPanel = Named(new QLabel(StatusBar1), "StatusPanel");
    StatusPanel->setMinimumWidth(50);
    StatusBar1->addWidget(StatusPanel, 1);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(Panel1);
    column->addWidget(PageControl1, 1);
    column->addWidget(StatusBar1);

    // The dialogs live as long as the window and are opened repeatedly, so each handler clears or
    // fills their fields before it opens them.
    NewProfile = new TNewProfile(this);
    NewInterface = new TNewInterface(this);
    AdvancedSettings = new TAdvancedSettings(this);
}

QWidget* TManagerWindow::BuildSettingsPage() {
    auto* page = Named(new QWidget, "TCPIPSettings");

    InterfaceList = Named(new QListWidget(page), "InterfaceList");
    InterfaceList->setFixedWidth(185);
    InterfaceList->setToolTip("Right click here to add/remove interfaces");
    InterfacePopupMenu = Named(new QMenu(this), "InterfacePopupMenu");
    AddInt = MenuItem(InterfacePopupMenu, "AddInt", "&Add");
    RemoveInt = MenuItem(InterfacePopupMenu, "RemoveInt", "&Remove");
    Refresh1 = MenuItem(InterfacePopupMenu, "Refresh1", "&Refresh");
    InterfaceList->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(InterfaceList, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& p) { InterfacePopupMenu->popup(InterfaceList->viewport()->mapToGlobal(p)); });
    connect(AddInt, &QAction::triggered, this, [this] { AddIntClick(); });
    connect(RemoveInt, &QAction::triggered, this, [this] { RemoveIntClick(); });
    connect(Refresh1, &QAction::triggered, this, [this] { Refresh1Click(); });
    // A click or a move with the keys shows the slot; the list's own refill does not.
    connect(InterfaceList, &QListWidget::currentRowChanged, this, [this] {
        if (!filling_) InterfaceListClick();
    });
    connect(InterfaceList, &QListWidget::itemDoubleClicked, this, [this] { InterfaceListDblClick(); });

    // The address panel.
    NDISPanel = Named(new QFrame(page), "NDISPanel");
    Int_IPAddress = Named(new QLineEdit(NDISPanel), "Int_IPAddress");
    int_netmask = Named(new QLineEdit(NDISPanel), "int_netmask");
    int_Gateway = Named(new QLineEdit(NDISPanel), "int_Gateway");
    int_MTU = Named(new QLineEdit(NDISPanel), "int_MTU");
    Int_IPv6Address = Named(new QLineEdit(NDISPanel), "Int_IPv6Address");
    Int_IPv6Gateway = Named(new QLineEdit(NDISPanel), "Int_IPv6Gateway");
    Int_IPv6autoconfig = Named(new QCheckBox("Auto Address Config", NDISPanel), "Int_IPv6autoconfig");
    InterfaceApplyButton = Named(new QPushButton("&Apply", NDISPanel), "InterfaceApplyButton");
    InterfaceApplyButton->setDefault(true);
    InterfaceApplyButton->setEnabled(false);
    {
        auto* form = new QFormLayout(NDISPanel);
        form->addRow("IP Address", Int_IPAddress);
        form->addRow("Netmask", int_netmask);
        form->addRow("Gateway", int_Gateway);
        form->addRow("MTU", int_MTU);
        form->addRow("IPv6 address", Int_IPv6Address);
        form->addRow("IPv6 Gateway", Int_IPv6Gateway);
        form->addRow(Int_IPv6autoconfig);
        form->addRow(InterfaceApplyButton);
    }
    // textChanged also fires when showinterface sets the texts, so that function has to disable
    // the button after it has filled the fields.
    for (QLineEdit* e : {Int_IPAddress, int_netmask, int_Gateway, int_MTU, Int_IPv6Address, Int_IPv6Gateway})
        connect(e, &QLineEdit::textChanged, this, [this] { InterfaceApplyButton->setEnabled(true); });
    // clicked comes from the user and not from setChecked, so filling the form does not run the
    // handler.
    connect(Int_IPv6autoconfig, &QCheckBox::clicked, this, [this] { Int_IPv6autoconfigClick(); });
    connect(InterfaceApplyButton, &QPushButton::clicked, this, [this] { InterfaceApplyButtonClick(); });

    // The dialer panel.
    DialerPanel = Named(new QFrame(page), "DialerPanel");
    Username = Named(new QLineEdit(DialerPanel), "Username");
    Password = Named(new QLineEdit(DialerPanel), "Password");
    Password->setEchoMode(QLineEdit::Password);
    PhoneNumber = Named(new QLineEdit(DialerPanel), "PhoneNumber");
    SavePassword = Named(new QCheckBox("Save Password", DialerPanel), "SavePassword");
    SavePassword->setChecked(true);
    AutoRedial = Named(new QCheckBox("Automatic Redial", DialerPanel), "AutoRedial");
    MaxRedials = Named(new QLineEdit(DialerPanel), "MaxRedials");
    DialOptions = Named(new QComboBox(DialerPanel), "DialOptions");
    // The position of an entry is its value: DialerApplyButtonClick stores the index and
    // showinterface selects by it. Reordering the entries would change the meaning of stored
    // settings.
    DialOptions->addItems({"No automatic login", "Login on application load",
                           "Login/logout on application load/unload", "Login on network activity"});
    SessTimeout = Named(new QLineEdit(DialerPanel), "SessTimeout");
    ModemConfigButton = Named(new QPushButton("&Configure...", DialerPanel), "ModemConfigButton");
    dialer_MTU = Named(new QLineEdit(DialerPanel), "dialer_MTU");
    DialerApplyButton = Named(new QPushButton("&Apply", DialerPanel), "DialerApplyButton");
    DialerApplyButton->setDefault(true);
    DialerApplyButton->setEnabled(false);
    {
        auto* form = new QFormLayout(DialerPanel);
        form->addRow("&Username", Username);
        form->addRow("&Password", Password);
        form->addRow("&Phone number", PhoneNumber);
        form->addRow(SavePassword);
        form->addRow(AutoRedial);
        form->addRow("Max Redials", MaxRedials);
        form->addRow(DialOptions);
        form->addRow("Session timeout", SessTimeout);
        form->addRow("MTU", dialer_MTU);
        auto* buttons = new QHBoxLayout;
        buttons->addWidget(ModemConfigButton);
        buttons->addWidget(DialerApplyButton);
        form->addRow(buttons);
    }
    // Shared by all the fields of the dialer panel. The line edits and the combo box also fire
    // when showinterface changes them; the two check boxes react to the user only.
    auto enable_dialer = [this] { DialerApplyButton->setEnabled(true); };
    for (QLineEdit* e : {Username, Password, PhoneNumber, MaxRedials, SessTimeout, dialer_MTU})
        connect(e, &QLineEdit::textChanged, this, enable_dialer);
    connect(SavePassword, &QCheckBox::clicked, this, enable_dialer);
    connect(AutoRedial, &QCheckBox::clicked, this, enable_dialer);
    connect(DialOptions, &QComboBox::currentIndexChanged, this, enable_dialer);
    connect(ModemConfigButton, &QPushButton::clicked, this, [this] { ModemConfigButtonClick(); });
    connect(DialerApplyButton, &QPushButton::clicked, this, [this] { DialerApplyButtonClick(); });

    NonePanel = Named(new QFrame(page), "NonePanel");

    // DNS servers and domain list.
    Panel5 = Named(new QFrame(page), "Panel5");
    DNSList = Named(new QLineEdit(Panel5), "DNSList");
    DomainList = Named(new QLineEdit(Panel5), "DomainList");
    AdvancedButton = Named(new QPushButton("Advanced...", Panel5), "AdvancedButton");
    OtherApplyButton = Named(new QPushButton("&Apply", Panel5), "OtherApplyButton");
    OtherApplyButton->setDefault(true);
    OtherApplyButton->setEnabled(false);
    {
        auto* grid = new QGridLayout(Panel5);
        grid->addWidget(new QLabel("DNS server(s)", Panel5), 0, 0);
        grid->addWidget(DNSList, 0, 1);
        grid->addWidget(AdvancedButton, 0, 2);
        grid->addWidget(new QLabel("Domain search list", Panel5), 1, 0);
        grid->addWidget(DomainList, 1, 1);
        grid->addWidget(OtherApplyButton, 1, 2);
    }
    // showprofile and OtherApplyButtonClick set DNSList themselves and can trip this connection,
    // which is why both disable the button as their last step.
    connect(DNSList, &QLineEdit::textChanged, this, [this] { OtherApplyButton->setEnabled(true); });
    connect(DomainList, &QLineEdit::textChanged, this, [this] { OtherApplyButton->setEnabled(true); });
    connect(OtherApplyButton, &QPushButton::clicked, this, [this] { OtherApplyButtonClick(); });
    connect(AdvancedButton, &QPushButton::clicked, this, [this] { AdvancedButtonClick(); });

    auto* panels = new QVBoxLayout;
    panels->addWidget(NDISPanel);
    panels->addWidget(DialerPanel);
    panels->addWidget(NonePanel, 1);
    // Leaves NonePanel alone on view until a slot has been read. From then on showinterface keeps
    // exactly one of the three panels visible.
    NDISPanel->hide();
    DialerPanel->hide();
    auto* row = new QHBoxLayout;
    row->addWidget(InterfaceList);
    row->addLayout(panels, 1);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(2, 2, 2, 2);
    column->addLayout(row, 1);
    column->addWidget(Panel5);
    return page;
}

// CheckInterfaces hides the tab of this page at every refill. The page still exists and keeps its
// index, but the user cannot select it.
QWidget* TManagerWindow::BuildRamparoPage() {
    auto* page = Named(new QWidget, "Ramparo");
    NATEnabled = Named(new QCheckBox("Network Address Translation Enabled", page), "NATEnabled");
    RulesList = Named(new QListWidget(page), "RulesList");
    RamparoPopup = Named(new QMenu(this), "RamparoPopup");
    RamparoPopup->addAction("&Add rule");
    RamparoPopup->addAction("&Remove rule");
    RulesList->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(RulesList, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& p) { RamparoPopup->popup(RulesList->viewport()->mapToGlobal(p)); });
    Ruletype = Named(new QComboBox(page), "Ruletype");
    Ruletype->addItems({"Translate", "Forward"});
    LocalNet = Named(new QLineEdit(page), "LocalNet");
    LocalMask = Named(new QLineEdit(page), "LocalMask");
    ForwardHost = Named(new QLineEdit(page), "ForwardHost");
    ForwardHost->setEnabled(false);
    PortNum = Named(new QLineEdit(page), "PortNum");
    ProtBox = Named(new QComboBox(page), "ProtBox");
    ProtBox->addItems({"TCP", "UDP"});
    UpdateButton = Named(new QPushButton("&Update", page), "UpdateButton");
    UpdateButton->setEnabled(false);
    // Nothing on this page is stored or sent: its fields only arm the button.
    auto arm = [this] { UpdateButton->setEnabled(true); };
    // textEdited and activated report only what the user does, so setting these fields from code
    // would not arm the button.
    for (QLineEdit* e : {LocalNet, LocalMask, ForwardHost, PortNum}) connect(e, &QLineEdit::textEdited, this, arm);
    connect(Ruletype, &QComboBox::activated, this, arm);
    connect(ProtBox, &QComboBox::activated, this, arm);
    connect(RulesList, &QListWidget::itemClicked, this, [this] { UpdateButton->setEnabled(false); });
    auto* form = new QFormLayout;
    form->addRow(Ruletype);
    form->addRow(LocalNet);
    form->addRow(LocalMask);
    form->addRow(ForwardHost);
    form->addRow(PortNum);
    form->addRow(ProtBox);
    form->addRow(UpdateButton);
    auto* row = new QHBoxLayout;
    row->addWidget(RulesList);
    row->addLayout(form);
    auto* column = new QVBoxLayout(page);
    column->addWidget(NATEnabled);
    column->addLayout(row, 1);
    return page;
}

// ---------------------------------------------------------------- start and end

void TManagerWindow::FormCreate() {
    // Relies on the finished form, so the constructor must have run. The steps build on each
    // other: the profile list has to be filled before setprofile looks up the current profile, and
    // CheckInterfaces has to hide the Ramparo tab before LoadSelectedPage asks whether the stored
    // page is visible.
    std::vector<std::string> names = mansettings::ProfileNames();
    std::sort(names.begin(), names.end());
    ProfileSelector->clear();
    for (const std::string& n : names) ProfileSelector->addItem(Q(n));
    CheckInterfaces();
    setprofile();
    Views->BindStandardOutput(StandardOutput());
    UtilitiesPage->Bind();
    UtilitiesPage->LoadSettings();
    LoadSelectedPage();
    // Without a window handle the check still runs once the loop does.
    if (!win32::PostMessage(handle_, WM_STARTUPCHECK, 0, 0)) QTimer::singleShot(0, this, [this] { StartupCheck(); });
}

// Reached from WndProc or from the timer, and so only once events are being processed. Called
// straight from FormCreate, its modal boxes would hold up the start.
void TManagerWindow::StartupCheck() {
    // Goes on only when there is no interface and the first argument is "-initialize". isEmpty is
    // tested before first, which needs an element to return.
    if (InterfaceList->count() != 0 || args_.isEmpty() || args_.first() != "-initialize") return;
    PageControl1->setCurrentIndex(kTcpipSettingsPage);
    ShowMessage(QMessageBox::NoIcon, kTitle,
                "This is the first time Quenlo Winsock has been used.  You will need to configure an interface "
                "before the program can be used.",
                QMessageBox::Ok);
    // Runs between the two messages and returns when its dialog is closed. The second message
    // appears even if the user cancelled or there was nothing to add.
    AddIntClick();
    ShowMessage(QMessageBox::NoIcon, kTitle,
                "You will also have to configure a DNS server and DNS search list before the program can be used.",
                QMessageBox::Ok);
}

bool TManagerWindow::FormCloseQuery() { return true; }

void TManagerWindow::FormClose() {
    // Closing a Qt window normally just hides it, so a second close event can arrive; closed_
    // keeps the shutdown and the saving from running twice.
    if (closed_) return;
    closed_ = true;
    UtilitiesPage->Closing();
    Views->Closing();
    UtilitiesPage->SaveSettings();
    SaveSelectedPage();
    removefromtooltray();
}

// Nothing is shut down or saved until FormCloseQuery has agreed, because FormClose cannot be taken
// back: closed_ stays set.
void TManagerWindow::closeEvent(QCloseEvent* e) {
    if (!FormCloseQuery()) {
        e->ignore();
        return;
    }
    FormClose();
    e->accept();
}

// RegCreateKeyEx makes the key if it is missing, so on a first run the value is simply not found
// and the TCP/IP page stays in front. With five tabs, stored numbers from 5 up are ignored; that
// includes 0xFFFFFFFF, the form in which an index of -1 would have been saved.
void TManagerWindow::LoadSelectedPage() {
    win32::HKEY key = 0;
    if (win32::RegCreateKeyEx(win32::HKEY_LOCAL_MACHINE, kCfgpanelKey, &key) != win32::ERROR_SUCCESS) return;
    win32::DWORD page = 0;
    // A page the window does not show (the hidden one) is no page to restore.
    if (win32::RegQueryDword(key, "SelectedPage", &page) == win32::ERROR_SUCCESS &&
        page < static_cast<win32::DWORD>(PageControl1->count()) && PageControl1->isTabVisible(static_cast<int>(page)))
        PageControl1->setCurrentIndex(static_cast<int>(page));
    win32::RegCloseKey(key);
}

void TManagerWindow::SaveSelectedPage() {
    win32::HKEY key = 0;
    if (win32::RegCreateKeyEx(win32::HKEY_LOCAL_MACHINE, kCfgpanelKey, &key) != win32::ERROR_SUCCESS) return;
    win32::RegSetDword(key, "SelectedPage", static_cast<win32::DWORD>(PageControl1->currentIndex()));
    win32::RegCloseKey(key);
}

// The registered type belongs to MessageEvent alone, which is what makes the static_cast valid.
// Returning true tells Qt that the event has been dealt with; everything else goes to QWidget.
bool TManagerWindow::event(QEvent* e) {
    if (e->type() == MessageEvent::Kind()) {
        WndProc(static_cast<MessageEvent*>(e)->msg);
        return true;
    }
    return QWidget::event(e);
}

void TManagerWindow::WndProc(const win32::MSG& msg) {
    if (msg.message == WM_STARTUPCHECK) {
        StartupCheck();
        return;
    }
    // Whatever is not the startup check goes to the utilities page, which receives only the
    // message number and not the rest of the message.
    UtilitiesPage->HandleDoneMessage(msg.message);
}

// Gets the right clicks that no child widget has taken; the profile selector and the lists open
// menus of their own.
void TManagerWindow::contextMenuEvent(QContextMenuEvent* e) { MainPopupMenu->popup(e->globalPos()); }

// ---------------------------------------------------------------- tray and menu

void TManagerWindow::addtotooltray() {
    // A call while the icon exists does nothing, so there is at most one icon for the window.
    if (tray_ || !QSystemTrayIcon::isSystemTrayAvailable()) return;
    // The application's icon stands in when the window has none of its own, as a tray icon without
    // a picture could not be seen.
    tray_ = new QSystemTrayIcon(windowIcon().isNull() ? QApplication::windowIcon() : windowIcon(), this);
    tray_->setToolTip(kTitle);
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason r) { TrayNotify(r); });
    tray_->show();
}

void TManagerWindow::removefromtooltray() {
    if (!tray_) return;
    tray_->hide();
    // Deleted later and not at once, because TrayNotify calls this from inside the icon's own
    // activated signal. Clearing tray_ lets the next addtotooltray create a new icon.
    tray_->deleteLater();
    tray_ = nullptr;
}

void TManagerWindow::TrayNotify(QSystemTrayIcon::ActivationReason reason) {
    // A double click is the one action that brings the window back; other activations of the icon
    // are ignored.
    if (reason != QSystemTrayIcon::DoubleClick) return;
    removefromtooltray();
    show();
    raise();
}

void TManagerWindow::Hide1Click() {
    // Without a tray the window would be lost: it stays shown.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    hide();
    addtotooltray();
}

void TManagerWindow::AlwaysontopClick() {
    // Has to be read before the flag changes, so that only a window that was on view is shown
    // again.
    const bool visible = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, Alwaysontop->isChecked());
    if (visible) show();  // changing the flags hides the window
}

void TManagerWindow::About1Click() {
    // exec returns only when the box has been closed, so the unique_ptr can free it at the end of
    // this function.
    std::unique_ptr<QMessageBox> box = man1::NewAboutBox(this);
    ExecDialog(*box);
}

void TManagerWindow::Help1Click() { man1::ShowHelp(this); }

// ---------------------------------------------------------------- interfaces

void TManagerWindow::SetStatus(const QString& text) { StatusPanel->setText(text); }

// Slots count from 1 and rows from 0: the first row is slot 1, and no selection (row -1) gives 0,
// which is no slot. This works only while the rows stand in slot order, so the list must not be
// sorted or filtered.
int TManagerWindow::SelectedSlot() const { return InterfaceList->currentRow() + 1; }

void TManagerWindow::CheckInterfaces() {
    // Clearing the list and setting the row can both change the current row and would each show a
    // slot; with filling_ set, the slot is shown once, by the direct call below. The selection
    // goes back to the first row whatever was selected before.
    filling_ = true;
    InterfaceList->clear();
    for (const std::string& item : mansettings::InterfaceItems(Names())) InterfaceList->addItem(Q(item));
    if (InterfaceList->count() > 0) InterfaceList->setCurrentRow(0);
    filling_ = false;
    showinterface(1);
    PageControl1->setTabVisible(kRamparoPage, false);
}

void TManagerWindow::showinterface(int slot) {
    // The address fields are filled for a dialer too, although their panel stays hidden, and the
    // dialer's MTU is copied from there. With kNone the fields keep the texts of the slot shown
    // before, as only the panels and the status change.
    const mansettings::SlotView v = mansettings::ReadSlot(slot, Names());
    if (v.panel == mansettings::Panel::kNone) {
        SetStatus("");
        NDISPanel->hide();
        DialerPanel->hide();
        NonePanel->show();
    } else {
        Int_IPAddress->setText(Q(v.address));
        int_netmask->setText(Q(v.netmask));
        int_Gateway->setText(Q(v.gateway));
        int_MTU->setText(Q(v.mtu));
        Int_IPv6autoconfig->setChecked(v.ipv6_auto);
        Int_IPv6Address->setText(Q(v.ipv6_address));
        Int_IPv6Address->setToolTip(Int_IPv6Address->text());
        // setChecked does not run Int_IPv6autoconfigClick, so the read-only state has to be set
        // here as well.
        Int_IPv6Address->setReadOnly(v.ipv6_auto);
        Int_IPv6Gateway->setText(Q(v.ipv6_gateway));
        Int_IPv6Gateway->setToolTip(Int_IPv6Gateway->text());
        Int_IPv6Gateway->setReadOnly(v.ipv6_auto);
        dialer_MTU->setText(int_MTU->text());
        NonePanel->hide();
        if (v.panel == mansettings::Panel::kDialer) {
            Username->setText(Q(v.dialer.user));
            Password->setText(Q(v.dialer.password));
            PhoneNumber->setText(Q(v.dialer.phones));
            SavePassword->setChecked(v.dialer.save_password);
            AutoRedial->setChecked(v.dialer.auto_redial);
            MaxRedials->setText(Q(v.dialer.max_redials));
            DialOptions->setCurrentIndex(v.dialer.dial_option);
            SessTimeout->setText(Q(v.dialer.timeout));
            NDISPanel->hide();
            DialerPanel->show();
        } else {
            DialerPanel->hide();
            NDISPanel->show();
        }
        SetStatus(Q(v.status));
    }
    // Must come after the fields are filled, since the setText calls above may just have enabled
    // both buttons.
    InterfaceApplyButton->setEnabled(false);
    DialerApplyButton->setEnabled(false);
}

void TManagerWindow::InterfaceListClick() { showinterface(SelectedSlot()); }
void TManagerWindow::InterfaceListDblClick() { ModemConfiguration(); }
void TManagerWindow::Refresh1Click() { CheckInterfaces(); }

// Passes the fields on as typed text and leaves reading the numbers to ApplyAddresses. The slot
// comes from the current row, so the fields must belong to that row; InterfaceListClick sees to
// this whenever the user moves to another one.
void TManagerWindow::InterfaceApplyButtonClick() {
    mansettings::AddressFields f;
    f.address = S(Int_IPAddress);
    f.netmask = S(int_netmask);
    f.gateway = S(int_Gateway);
    f.mtu = S(int_MTU);
    f.ipv6_address = S(Int_IPv6Address);
    f.ipv6_gateway = S(Int_IPv6Gateway);
    f.ipv6_auto = Int_IPv6autoconfig->isChecked();
    mansettings::ApplyAddresses(SelectedSlot(), f);
    InterfaceApplyButton->setEnabled(false);
}

// The two IPv6 fields lock or open as soon as the box is clicked, before anything is applied.
// Their texts stay and are still sent with the next Apply.
void TManagerWindow::Int_IPv6autoconfigClick() {
    InterfaceApplyButton->setEnabled(true);
    Int_IPv6Address->setReadOnly(Int_IPv6autoconfig->isChecked());
    Int_IPv6Gateway->setReadOnly(Int_IPv6autoconfig->isChecked());
}

// candidates_ and the dialog's list grow together, so one row number is valid in both: the list
// shows descriptions, candidates_ holds the names AddInterface needs. Adapters all come before
// dialers and are counted: with 2 adapters and 1 modem, rows 0 and 1 are added as kNdisKind and
// row 2 as kDialerKind.
void TManagerWindow::AddIntClick() {
    candidates_.clear();
    NewInterface->Interfaces->clear();
    std::size_t adapters = 0;
    for (const std::string& name : ntadapters::ListNtAdapters()) {
        // An adapter that already is an interface is left out of the list, of candidates_ and of
        // the count alike; leaving it out of just one would shift the rows against each other.
        if (mansettings::InterfaceExists(mansettings::kNdisKind, ShortString(name))) continue;
        candidates_.push_back(name);
        NewInterface->Interfaces->addItem(Q(ntadapters::AdapterDescription(name)));
        ++adapters;
    }
    for (std::uint32_t id = 0; id < manlines::NumLineDevices(); ++id) {
        // A dialer is known by its line number as HEX4 writes it, not by the device name the user
        // sees. The same text serves for the lookup here and for AddInterface.
        const ShortString name = hex::HEX4(id);
        if (mansettings::InterfaceExists(mansettings::kDialerKind, name)) continue;
        candidates_.push_back(name.str());
        NewInterface->Interfaces->addItem(Q(manlines::DialerDeviceName(name).str()));
    }
    // With nothing left to add, the dialog is not opened and the function ends without a message.
    if (!candidates_.empty()) {
        NewInterface->Interfaces->setCurrentRow(0);
        if (ExecDialog(*NewInterface) == QDialog::Accepted) {
            const int i = NewInterface->Interfaces->currentRow();
            // The dialog can be accepted with no row selected, which gives -1. The sign is tested
            // first, because the cast would turn -1 into a huge number.
            if (i >= 0 && static_cast<std::size_t>(i) < candidates_.size()) {
                const int kind = static_cast<std::size_t>(i) < adapters ? mansettings::kNdisKind
                                                                        : mansettings::kDialerKind;
                wsock32::AddInterface(ShortString(candidates_[i]), kind, 32);
                // Rebuilds the list from the stored slots, so the new interface appears; the
                // selection lands on slot 1 and not on the new entry.
                CheckInterfaces();
                wsock32::savewinsocksettings();
            }
        }
    }
    NewInterface->Interfaces->clear();
    candidates_.clear();
}

void TManagerWindow::RemoveIntClick() {
    if (InterfaceList->count() == 0) return;
    if (ShowMessage(QMessageBox::Question, "Remove interface", "Are you sure you want to remove this interface?",
                    QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    // The slot is read while the row is still selected. The list is rebuilt straight after,
    // because its rows must match the slots again before the next click.
    wsock32::RemoveInterface(SelectedSlot());
    CheckInterfaces();
    wsock32::savewinsocksettings();
}

// ---------------------------------------------------------------- other settings

void TManagerWindow::showdnslist() { DNSList->setText(Q(mansettings::DnsListText())); }

void TManagerWindow::OtherApplyButtonClick() {
    // The DNS text is read back after it has been stored, so the field shows the list as it was
    // taken and not as it was typed; the domain list stays as typed. Reading back can enable the
    // button again, so it is disabled at the end.
    mansettings::ApplyDns(S(DNSList), S(DomainList));
    showdnslist();
    SetStatus("Settings updated.");
    OtherApplyButton->setEnabled(false);
}

void TManagerWindow::DialerApplyButtonClick() {
    mansettings::DialerFields f;
    f.user = S(Username);
    f.password = S(Password);
    f.phones = S(PhoneNumber);
    f.save_password = SavePassword->isChecked();
    f.auto_redial = AutoRedial->isChecked();
    f.max_redials = S(MaxRedials);
    // With nothing selected currentIndex is -1, which is stored as 0, no automatic login.
    f.dial_option = std::max(0, DialOptions->currentIndex());
    f.timeout = S(SessTimeout);
    mansettings::ApplyDialer(SelectedSlot(), f, S(dialer_MTU));
    DialerApplyButton->setEnabled(false);
}

void TManagerWindow::ModemConfiguration() {
    const int slot = SelectedSlot();
    int kind = 0;
    ShortString name;
    // The order matters: kind and name can be used only after GetInterfaceInfo has succeeded. The
    // Configure button is on view only for a dialer, but a double click in the list leads here for
    // adapters as well, and then nothing happens.
    if (slot < 1 || wsock32::GetInterfaceInfo(slot, &kind, &name, 255) < 0 || kind != mansettings::kDialerKind)
        return;
    manlines::ModemConfiguration(slot, name, handle_);
}

void TManagerWindow::ModemConfigButtonClick() { ModemConfiguration(); }

void TManagerWindow::AdvancedButtonClick() {
    // Read anew at each opening. The dialog keeps its fields, so text typed before a Cancel would
    // otherwise turn up again.
    const mansettings::TcpTexts t = mansettings::ReadTcp();
    AdvancedSettings->TCP_MSS->setText(Q(t.mss));
    AdvancedSettings->TCP_RWIN->setText(Q(t.window));
    AdvancedSettings->TCP_RTOMAX->setText(Q(t.rto_max));
    AdvancedSettings->BOOTPEnabled->setChecked(t.bootp);
    // A value out of range keeps the dialog open and says which.
    AdvancedSettings->SetOkCheck([this] {
        mansettings::TcpTexts typed{S(AdvancedSettings->TCP_MSS), S(AdvancedSettings->TCP_RWIN),
                                    S(AdvancedSettings->TCP_RTOMAX), false};
        std::string why;
        if (mansettings::CheckTcp(typed, &why)) return true;
        ShowMessage(QMessageBox::Warning, "Quenlo Winsock - Advanced Settings", Q(why), QMessageBox::Ok);
        return false;
    });
    if (ExecDialog(*AdvancedSettings) != QDialog::Accepted) return;
    // The dialog is closed but not destroyed, so its fields can still be read here.
    mansettings::TcpTexts edited;
    edited.mss = S(AdvancedSettings->TCP_MSS);
    edited.window = S(AdvancedSettings->TCP_RWIN);
    edited.rto_max = S(AdvancedSettings->TCP_RTOMAX);
    edited.bootp = AdvancedSettings->BOOTPEnabled->isChecked();
    std::string why;
    if (!mansettings::ApplyTcp(edited, &why))
        ShowMessage(QMessageBox::Warning, "Quenlo Winsock - Advanced Settings",
                    Q(why + " Nothing was changed."), QMessageBox::Ok);
}

// ---------------------------------------------------------------- profiles

void TManagerWindow::setprofile() {
    // A current profile that is not in the list leaves the selection as it is. Setting the index
    // from code does not send activated, so nothing is loaded here and showprofile only refreshes
    // the fields.
    const int i = ProfileSelector->findText(Q(mansettings::CurrentProfile()));
    if (i >= 0) ProfileSelector->setCurrentIndex(i);
    showprofile();
}

// Shows the settings now in effect. To switch profiles, LoadProfile has to be called first, as
// ProfileSelectorChange and RemoveProfileButtonClick do.
void TManagerWindow::showprofile() {
    CheckInterfaces();
    showdnslist();
    DomainList->setText(Q(mansettings::DomainText()));
    OtherApplyButton->setEnabled(false);
}

void TManagerWindow::ProfileSelectorChange() {
    mansettings::LoadProfile(ProfileSelector->currentText().toStdString());
    showprofile();
}

void TManagerWindow::NewProfileButtonClick() {
    const std::string old = ProfileSelector->currentText().toStdString();
    NewProfile->ProfileName->clear();
    if (ExecDialog(*NewProfile) != QDialog::Accepted) return;
    const QString name = NewProfile->ProfileName->text();
    // An empty name is treated like Cancel, without a message.
    if (name.isEmpty()) return;
    mansettings::NewProfile(old, name.toStdString());
    InterfaceApplyButton->setEnabled(false);
    DialerApplyButton->setEnabled(false);
    // A name already in the list is not entered a second time, only selected below. The comparison
    // heeds case, so "Home" and "home" are two entries.
    if (ProfileSelector->findText(name) < 0) {
        // The list stays sorted.
        int at = 0;
        while (at < ProfileSelector->count() && ProfileSelector->itemText(at) < name) ++at;
        // With "Cafe" and "Office" in the list, "Home" passes the first, stops at the second and
        // goes in at index 1.
        ProfileSelector->insertItem(at, name);
    }
    // Selects the entry without sending activated, so ProfileSelectorChange does not run and the
    // profile is not loaded from here.
    ProfileSelector->setCurrentIndex(ProfileSelector->findText(name));
}

void TManagerWindow::RemoveProfileButtonClick() {
    // One profile has to remain, because the end of this function loads the one at index 0.
    if (ProfileSelector->count() <= 1) {
        ShowMessage(QMessageBox::Warning, "Remove Profile", "Cannot remove this profile.", QMessageBox::Ok);
        return;
    }
    if (ShowMessage(QMessageBox::Question, "Remove Profile", "Are you sure you want to remove this profile?",
                    QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    // The name must be taken from the selector before removeItem, which moves the selection to
    // another entry.
    mansettings::DeleteProfile(ProfileSelector->currentText().toStdString());
    ProfileSelector->removeItem(ProfileSelector->currentIndex());
    ProfileSelector->setCurrentIndex(0);
    // Selecting index 0 from code loads nothing, so the profile is loaded here, before showprofile
    // reads the settings. If "Home" is removed from "Cafe", "Home" and "Office", "Cafe" is loaded.
    mansettings::LoadProfile(ProfileSelector->itemText(0).toStdString());
    showprofile();
}
