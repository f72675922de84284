// The signals that end a program (SIGTERM, SIGINT, SIGHUP) turned into a
// call on the window thread, so the program ends the way its Close command
// does and lets go of what it holds.
#pragma once

#include <QObject>

#include <functional>

namespace endsignals {

// From now on each such signal runs `on_signal` on the thread of `context`
// (once per burst of signals). False when the signals cannot be caught.
bool Catch(QObject* context, std::function<void()> on_signal);
// The signals' default actions again.
void Release();

}  // namespace endsignals
