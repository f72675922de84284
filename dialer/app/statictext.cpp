/*
 * Runs the OnClick handler only when the left button is released inside an enabled label, so
 * dragging off it cancels the click.
 */
#include "dialer/app/statictext.h"

#include <QMouseEvent>

TStaticText::TStaticText(QWidget* owner) : QLabel(owner) {
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    setTextFormat(Qt::PlainText);
    setMinimumHeight(20);
}

void TStaticText::mouseReleaseEvent(QMouseEvent* e) {
    QLabel::mouseReleaseEvent(e);
    if (e->button() == Qt::LeftButton && isEnabled() && rect().contains(e->position().toPoint()) && OnClick) OnClick();
}
