// Small builders of the forms' components: each gets its component name as
// objectName, so the forms and the tests find it by the same name.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>

namespace formstyle {

QLineEdit* Edit(QWidget* owner, const char* name, int max_length = 255);
// Shows every typed character as "*".
QLineEdit* PasswordEdit(QWidget* owner, const char* name);
QCheckBox* Check(QWidget* owner, const char* name, const char* caption);
QComboBox* DropDownList(QWidget* owner, const char* name, const QStringList& items);
QPushButton* Button(QWidget* owner, const char* name, const char* caption);
// The caption of an edit; its "&" key moves to the edit.
QLabel* Caption(QWidget* owner, const char* caption, QWidget* buddy);
// "&Ok" (default, accepts) and "&Cancel" (rejects) at the right of a row.
QHBoxLayout* OkCancel(QDialog* dialog, QPushButton*& ok, QPushButton*& cancel);

}  // namespace formstyle
