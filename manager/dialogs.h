// The manager's small modal dialogs: a profile name, the adapters and modems
// that can become interfaces, and the TCP settings with the BOOTP switch.
// They hold no logic beyond closing; the main window fills and reads them.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QFrame>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

class TNewProfile : public QDialog {
    Q_OBJECT
public:
    explicit TNewProfile(QWidget* owner = nullptr);
    QLineEdit* ProfileName;
    QPushButton* Button1;
    QPushButton* Button2;
};

class TNewInterface : public QDialog {
    Q_OBJECT
public:
    explicit TNewInterface(QWidget* owner = nullptr);
    QListWidget* Interfaces;
    QFrame* Panel1;
    QPushButton* OKButton;
    QPushButton* CancelButton;
    void InterfacesDblClick();
};

class TAdvancedSettings : public QDialog {
    Q_OBJECT
public:
    explicit TAdvancedSettings(QWidget* owner = nullptr);
    QLineEdit* TCP_MSS;
    QLineEdit* TCP_RWIN;
    QLineEdit* TCP_RTOMAX;
    QCheckBox* BOOTPEnabled;
    QPushButton* Button1;
    QPushButton* Button2;
};
