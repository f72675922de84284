#include "manager/man5.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <utility>

#include "client/common/man3.h"

TAdvancedSettings::TAdvancedSettings(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("AdvancedSettings"));
    setWindowTitle(QStringLiteral("Quenlo Winsock - Advanced Settings"));
    setWindowIcon(QApplication::windowIcon());
    man3::DialogFrame(*this, 318, 175);

    const struct {
        QLabel** label;
        QLineEdit** edit;
        const char* label_name;
        const char* caption;
        const char* edit_name;
    } rows[] = {
        {&Label1, &TCP_MSS, "Label1", "TCP Maximum Segment Size", "TCP_MSS"},
        {&Label2, &TCP_RWIN, "Label2", "TCP Receive Window", "TCP_RWIN"},
        {&Label3, &TCP_RTOMAX, "Label3", "TCP Retransmission Timeout Max", "TCP_RTOMAX"},
    };
    int y = 12;
    for (const auto& r : rows) {
        *r.label = new QLabel(QString::fromLatin1(r.caption), this);
        (*r.label)->setObjectName(QString::fromLatin1(r.label_name));
        (*r.label)->setGeometry(10, y + 3, 210, 16);
        *r.edit = new QLineEdit(this);
        (*r.edit)->setObjectName(QString::fromLatin1(r.edit_name));
        (*r.edit)->setGeometry(222, y, 86, 22);
        (*r.label)->setBuddy(*r.edit);
        y += 30;
    }
    BOOTPEnabled = new QCheckBox(QStringLiteral("BOOTP / DHCP enabled"), this);
    BOOTPEnabled->setObjectName(QStringLiteral("BOOTPEnabled"));
    BOOTPEnabled->setGeometry(12, y, 294, 20);

    Button1 = new QPushButton(QStringLiteral("&Ok"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(72, 140, 75, 25);
    Button1->setDefault(true);
    Button2 = new QPushButton(QStringLiteral("&Cancel"), this);
    Button2->setObjectName(QStringLiteral("Button2"));
    Button2->setGeometry(170, 140, 75, 25);
    Button2->setAutoDefault(false);
    connect(Button1, &QPushButton::clicked, this, &TAdvancedSettings::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
}

void TAdvancedSettings::SetOkCheck(std::function<bool()> check) { ok_check_ = std::move(check); }

void TAdvancedSettings::Button1Click() {
    if (ok_check_ && !ok_check_()) return;
    accept();
}

void TAdvancedSettings::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    man3::CentreOnScreen(*this);
}
