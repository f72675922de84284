// The add-interface dialog: the adapters and modems that can become
// interfaces, one picked with OK or a double click. The main window fills
// Interfaces, shows it and reads the selected item.
#pragma once

#include <QDialog>

class QFrame;
class QListWidget;
class QPushButton;

class TNewInterface : public QDialog {
    Q_OBJECT

public:
    explicit TNewInterface(QWidget* owner = nullptr);

    QListWidget* Interfaces = nullptr;
    QFrame* Panel1 = nullptr;
    QPushButton* OKButton = nullptr;
    QPushButton* CancelButton = nullptr;

    // A double click on an item clicks OK, with that item selected.
    void InterfacesDblClick();

protected:
    void showEvent(QShowEvent* event) override;
};
