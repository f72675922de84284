// The prompt for the PPP user name and password, shown before the first
// dial attempt when the password is not saved.
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QPushButton>

class TPasswordDialog : public QDialog {
public:
    explicit TPasswordDialog(QWidget* owner = nullptr);

    QLineEdit* PPPUsername;
    QLineEdit* PPPPassword;
    QPushButton* OkButton;
    QPushButton* CancelButton;
};
