// The modem configuration dialog of the line layer: the fields of a
// "comm/datamodem" configuration blob, edited in a small form.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/tapi/devices.h"

class TModemConfigDialog : public QDialog {
    Q_OBJECT
public:
    explicit TModemConfigDialog(QWidget* owner = nullptr);
    void Show(const tapi::ModemConfig& c);
    tapi::ModemConfig Edited() const;

    QComboBox* Speed;
    QCheckBox* HardwareFlow;
    QLineEdit* InitString;
    QLineEdit* DialPrefix;
    QSpinBox* ConnectWait;
    QPushButton* OKButton;
    QPushButton* CancelButton;
};

// Puts the dialog behind the line layer's configuration dialog: it edits
// the blob it is given (a damaged or empty one shows the defaults) and gives
// the edited blob, or false when cancelled. `exec` runs the dialog modally
// (tests answer it themselves).
void InstallModemDialog(QWidget* owner, std::function<int(QDialog&)> exec);
