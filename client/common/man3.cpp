/*
 * Builds a small modal prompt with one text field and two buttons, and holds the framing and
 * centring helpers it uses. The constructor frames the window, places the children at fixed pixel
 * positions and ties the buttons to accept and reject, so the caller learns the choice from the
 * dialog's result. Centring waits for the show event.
 */
#include "client/common/man3.h"

#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

namespace man3 {

void DialogFrame(QDialog& dialog, int width, int height) {
    dialog.setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    dialog.setFixedSize(width, height);
    dialog.setFont(QFont(QStringLiteral("MS Sans Serif")));
    dialog.setModal(true);
}

void CentreOnScreen(QDialog& dialog) {
    const QScreen* screen = dialog.screen() ? dialog.screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    // The frame geometry includes the title bar and borders, and move() places that same outer
    // corner, so the window is centred as a whole.
    QRect frame = dialog.frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    dialog.move(frame.topLeft());
}

}  // namespace man3

TNewProfile::TNewProfile(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("NewProfile"));
    setWindowTitle(QStringLiteral("New Profile"));
    man3::DialogFrame(*this, 218, 89);

    Label1 = new QLabel(QStringLiteral("Profile Name"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(8, 12, 200, 16);
    ProfileName = new QLineEdit(this);
    ProfileName->setObjectName(QStringLiteral("ProfileName"));
    ProfileName->setGeometry(8, 28, 202, 22);
    Label1->setBuddy(ProfileName);

    Button1 = new QPushButton(QStringLiteral("&Ok"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(40, 58, 75, 25);
    Button1->setDefault(true);
    Button2 = new QPushButton(QStringLiteral("&Cancel"), this);
    Button2->setObjectName(QStringLiteral("Button2"));
    Button2->setGeometry(126, 58, 75, 25);
    // Without this, Cancel would become the default button on getting the focus, and Enter would
    // then press it instead of OK.
    Button2->setAutoDefault(false);
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
}

void TNewProfile::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    man3::CentreOnScreen(*this);
}
