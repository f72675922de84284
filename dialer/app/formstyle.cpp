/*
 * Creates the widgets that the forms share, each as a child of the given owner, which therefore
 * deletes it. The edits, checks, lists and buttons get an object name; captions get none and are
 * tied to their buddy instead.
 */
#include "dialer/app/formstyle.h"

namespace formstyle {

QLineEdit* Edit(QWidget* owner, const char* name, int max_length) {
    auto* e = new QLineEdit(owner);
    e->setObjectName(name);
    e->setMaxLength(max_length);
    return e;
}

QLineEdit* PasswordEdit(QWidget* owner, const char* name) {
    QLineEdit* e = Edit(owner, name, 255);
    e->setEchoMode(QLineEdit::Password);
    // Qt takes the mask character as its code, and 42 is "*".
    e->setStyleSheet("lineedit-password-character: 42");
    return e;
}

QCheckBox* Check(QWidget* owner, const char* name, const char* caption) {
    auto* c = new QCheckBox(caption, owner);
    c->setObjectName(name);
    return c;
}

QComboBox* DropDownList(QWidget* owner, const char* name, const QStringList& items) {
    auto* c = new QComboBox(owner);
    c->setObjectName(name);
    c->setEditable(false);
    c->addItems(items);
    return c;
}

QPushButton* Button(QWidget* owner, const char* name, const char* caption) {
    auto* b = new QPushButton(caption, owner);
    b->setObjectName(name);
    // Buttons in a dialog are auto-default unless told otherwise, and Enter would then press the
    // focused one. With this off, Enter goes to the button marked by setDefault.
    b->setAutoDefault(false);
    return b;
}

QLabel* Caption(QWidget* owner, const char* caption, QWidget* buddy) {
    auto* l = new QLabel(caption, owner);
    l->setBuddy(buddy);
    return l;
}

QHBoxLayout* OkCancel(QDialog* dialog, QPushButton*& ok, QPushButton*& cancel) {
    ok = Button(dialog, "OkButton", "&Ok");
    cancel = Button(dialog, "CancelButton", "&Cancel");
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    // The row has no parent yet; the caller must add it to a layout, which then owns it.
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(ok);
    row->addWidget(cancel);
    return row;
}

}  // namespace formstyle
