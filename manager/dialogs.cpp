/*
 * Builds three modal dialogs in code, each constructor creating its widgets, wiring its buttons
 * and laying them out. All of them go through the same helpers for object names, window look and
 * button wiring, so a change there reaches every dialog. The constructors put no values into the
 * fields; a dialog ends only in Qt's accepted or rejected result.
 */
#include "manager/dialogs.h"

#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {

// Hands back the same pointer with its own type, so a widget can be created, named and stored in
// one expression. Ownership stays with the parent given to the widget's constructor.
template <class T>
T* Named(T* w, const char* name) {
    w->setObjectName(name);
    return w;
}

void DialogLook(QDialog* d, const char* caption, int w, int h) {
    d->setWindowTitle(caption);
    d->setModal(true);
    d->resize(w, h);
    d->setFont(QFont("MS Sans Serif"));
    // This replaces the whole flag set, so Qt::Dialog must be repeated: without it a dialog with
    // an owner would be embedded in that owner instead of being a window.
    d->setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
}

// The default button also answers Enter. Both connections target the dialog, so they work even
// where the buttons sit inside a panel.
void OkCancel(QDialog* d, QPushButton* ok, QPushButton* cancel) {
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, d, &QDialog::accept);
    QObject::connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
}

}  // namespace

TNewProfile::TNewProfile(QWidget* owner) : QDialog(owner) {
    setObjectName("NewProfile");
    DialogLook(this, "New Profile", 218, 89);
    ProfileName = Named(new QLineEdit(this), "ProfileName");
    Button1 = Named(new QPushButton("&Ok", this), "Button1");
    Button2 = Named(new QPushButton("&Cancel", this), "Button2");
    OkCancel(this, Button1, Button2);
    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel("Profile Name", this), 0, 0, 1, 2);
    grid->addWidget(ProfileName, 1, 0, 1, 2);
    grid->addWidget(Button1, 2, 0);
    grid->addWidget(Button2, 2, 1);
}

TNewInterface::TNewInterface(QWidget* owner) : QDialog(owner) {
    setObjectName("NewInterface");
    DialogLook(this, "Add New Interface", 315, 185);
    Interfaces = Named(new QListWidget(this), "Interfaces");
    Panel1 = Named(new QFrame(this), "Panel1");
    // The buttons are children of the panel, not of the dialog, so a search of the dialog's direct
    // children does not find them.
    OKButton = Named(new QPushButton("&Ok", Panel1), "OKButton");
    CancelButton = Named(new QPushButton("&Cancel", Panel1), "CancelButton");
    OkCancel(this, OKButton, CancelButton);
    connect(Interfaces, &QListWidget::itemDoubleClicked, this, [this] { InterfacesDblClick(); });
    auto* buttons = new QHBoxLayout(Panel1);
    buttons->addStretch();
    buttons->addWidget(OKButton);
    buttons->addWidget(CancelButton);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(Interfaces, 1);
    column->addWidget(Panel1);
}

// Clicking the button, rather than calling accept, keeps a double click on the same path as OK,
// and a disabled button blocks both.
void TNewInterface::InterfacesDblClick() { OKButton->click(); }

TAdvancedSettings::TAdvancedSettings(QWidget* owner) : QDialog(owner) {
    setObjectName("AdvancedSettings");
    DialogLook(this, "Quenlo Winsock - Advanced Settings", 318, 175);
    TCP_MSS = Named(new QLineEdit(this), "TCP_MSS");
    TCP_RWIN = Named(new QLineEdit(this), "TCP_RWIN");
    TCP_RTOMAX = Named(new QLineEdit(this), "TCP_RTOMAX");
    BOOTPEnabled = Named(new QCheckBox("BOOTP / DHCP enabled", this), "BOOTPEnabled");
    Button1 = Named(new QPushButton("&Ok", this), "Button1");
    Button2 = Named(new QPushButton("&Cancel", this), "Button2");
    OkCancel(this, Button1, Button2);
    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel("TCP Maximum Segment Size", this), 0, 0);
    grid->addWidget(TCP_MSS, 0, 1);
    grid->addWidget(new QLabel("TCP Receive Window", this), 1, 0);
    grid->addWidget(TCP_RWIN, 1, 1);
    grid->addWidget(new QLabel("TCP Retransmission Timeout Max", this), 2, 0);
    grid->addWidget(TCP_RTOMAX, 2, 1);
    grid->addWidget(BOOTPEnabled, 3, 0, 1, 2);
    // Made without a parent; addLayout below gives it to the grid, which then owns it.
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(Button1);
    buttons->addWidget(Button2);
    grid->addLayout(buttons, 4, 0, 1, 2);
}
