// The new-profile prompt, shared by the manager and the dialer: a profile
// name, OK or Cancel. The caller shows it and reads ProfileName.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

class TNewProfile : public QDialog {
    Q_OBJECT

public:
    explicit TNewProfile(QWidget* owner = nullptr);

    QLabel* Label1 = nullptr;
    QLineEdit* ProfileName = nullptr;
    QPushButton* Button1 = nullptr;  // OK
    QPushButton* Button2 = nullptr;  // Cancel

protected:
    void showEvent(QShowEvent* event) override;
};

namespace man3 {

// The look the manager's small dialogs share: a fixed client size, the
// dialog font, centred on the screen when shown.
void DialogFrame(QDialog& dialog, int width, int height);
void CentreOnScreen(QDialog& dialog);

}  // namespace man3
