/*
 * Builds a small prompt with two edit fields and leaves them public, so that the code which opened
 * it can read the typed text straight from PPPUsername and PPPPassword.
 */
#include "dialer/app/dialer2.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "dialer/app/formstyle.h"

TPasswordDialog::TPasswordDialog(QWidget* owner) : QDialog(owner) {
    setObjectName("PasswordDialog");
    setWindowTitle("Quenlo Winsock Dialer");
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    auto* prompt = new QLabel("Enter your PPP username and password", this);
    PPPUsername = formstyle::Edit(this, "PPPUsername", 255);
    PPPPassword = formstyle::PasswordEdit(this, "PPPPassword");
    auto* fields = new QFormLayout;
    fields->addRow(formstyle::Caption(this, "Username", PPPUsername), PPPUsername);
    fields->addRow(formstyle::Caption(this, "Password", PPPPassword), PPPPassword);
    QHBoxLayout* buttons = formstyle::OkCancel(this, OkButton, CancelButton);
    auto* all = new QVBoxLayout(this);
    all->addWidget(prompt);
    all->addLayout(fields);
    all->addLayout(buttons);
    // The zero height leaves the layout's own height in force: a hint of 250 by 140 becomes 320 by
    // 140.
    setFixedSize(sizeHint().expandedTo(QSize(320, 0)));
}
