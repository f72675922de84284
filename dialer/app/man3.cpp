/*
 * Builds a small fixed-size dialog with one name edit above an Ok and Cancel row; the typed text
 * stays in ProfileName.
 */
#include "dialer/app/man3.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "dialer/app/formstyle.h"

TNewProfile::TNewProfile(QWidget* owner) : QDialog(owner) {
    setObjectName("NewProfile");
    setWindowTitle("New Profile");
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    ProfileName = formstyle::Edit(this, "ProfileName", 255);
    auto* fields = new QFormLayout;
    fields->addRow(formstyle::Caption(this, "Profile Name", ProfileName), ProfileName);
    QHBoxLayout* buttons = formstyle::OkCancel(this, OkButton, CancelButton);
    auto* all = new QVBoxLayout(this);
    all->addLayout(fields);
    all->addLayout(buttons);
    // Only the width has a minimum: a size hint of 200 by 90 becomes 280 by 90.
    setFixedSize(sizeHint().expandedTo(QSize(280, 0)));
}
