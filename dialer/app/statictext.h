// A sunken static text that answers a click, as the forms' file-name fields
// do ("Click here to ...").
#pragma once

#include <QLabel>

#include <functional>

class TStaticText : public QLabel {
public:
    explicit TStaticText(QWidget* owner = nullptr);

    std::function<void()> OnClick;

protected:
    void mouseReleaseEvent(QMouseEvent* e) override;
};
