#include "manager/man4.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/common/man3.h"

TNewInterface::TNewInterface(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("NewInterface"));
    setWindowTitle(QStringLiteral("Add New Interface"));
    man3::DialogFrame(*this, 315, 185);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    Interfaces = new QListWidget(this);
    Interfaces->setObjectName(QStringLiteral("Interfaces"));
    Interfaces->setSelectionMode(QAbstractItemView::SingleSelection);
    layout->addWidget(Interfaces, 1);

    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1->setFixedHeight(41);
    auto* buttons = new QHBoxLayout(Panel1);
    OKButton = new QPushButton(QStringLiteral("&Ok"), Panel1);
    OKButton->setObjectName(QStringLiteral("OKButton"));
    OKButton->setDefault(true);
    CancelButton = new QPushButton(QStringLiteral("&Cancel"), Panel1);
    CancelButton->setObjectName(QStringLiteral("CancelButton"));
    CancelButton->setAutoDefault(false);
    buttons->addStretch(1);
    buttons->addWidget(OKButton);
    buttons->addWidget(CancelButton);
    buttons->addStretch(1);
    layout->addWidget(Panel1);

    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(Interfaces, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
        Interfaces->setCurrentItem(item);
        InterfacesDblClick();
    });
}

void TNewInterface::InterfacesDblClick() { OKButton->click(); }

void TNewInterface::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    man3::CentreOnScreen(*this);
}
