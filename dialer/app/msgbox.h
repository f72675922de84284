// Message boxes of the dialer's windows. A test installs a hook that sees
// every box and gives the answer, so no modal box waits for a user.
#pragma once

#include <QWidget>

#include <functional>
#include <string>

namespace msgbox {

enum Buttons { kOk, kYesNo };
enum Icon { kNoIcon, kExclamation, kQuestion, kInformation };
enum Answer { kAnswerOk = 1, kAnswerYes = 6, kAnswerNo = 7 };

struct Box {
    std::string text;
    std::string caption;
    Buttons buttons = kOk;
    Icon icon = kNoIcon;
};

Answer Show(QWidget* owner, const Box& box);

// Ends the boxes now open as their safe answer would (OK, or No), so that a
// close asked for meanwhile does not wait for a user.
void EndOpen();

// The hook answers in place of the user; an empty one restores the boxes.
using Hook = std::function<Answer(const Box&)>;
void SetHook(Hook hook);

}  // namespace msgbox
