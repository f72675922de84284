// The advanced settings dialog: the stack's TCP parameters and the BOOTP
// switch. The main window fills the edits, shows it and reads them.
#pragma once

#include <QDialog>

#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

class TAdvancedSettings : public QDialog {
    Q_OBJECT

public:
    explicit TAdvancedSettings(QWidget* owner = nullptr);

    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* TCP_MSS = nullptr;
    QLineEdit* TCP_RWIN = nullptr;
    QLineEdit* TCP_RTOMAX = nullptr;
    QCheckBox* BOOTPEnabled = nullptr;
    QPushButton* Button1 = nullptr;  // OK
    QPushButton* Button2 = nullptr;  // Cancel

    // The check OK runs before it closes the dialog: false keeps it open
    // (the check says why). None set: OK always closes.
    void SetOkCheck(std::function<bool()> check);
    void Button1Click();

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::function<bool()> ok_check_;
};
