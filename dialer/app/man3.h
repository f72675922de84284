// The prompt for the name of a new profile.
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QPushButton>

class TNewProfile : public QDialog {
public:
    explicit TNewProfile(QWidget* owner = nullptr);

    QLineEdit* ProfileName;
    QPushButton* OkButton;
    QPushButton* CancelButton;
};
