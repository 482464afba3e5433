// The app among the other processes of the system: the signals it takes and
// how they end it.
#pragma once

#include "framework/core/app.hpp"

namespace ostrel {

// Lines on standard error are best effort: when nobody reads them any more (a
// launcher or a terminal pipeline that went away), a write fails instead of
// ending the process. Children get the default back when they start. Call
// before any thread starts.
void ignore_broken_pipes();

// SIGTERM and SIGINT end the app the way Quit does: the loop is asked to exit,
// the plugins save what they keep (the window state), then the process ends
// with status 0. Only the first signal is taken so: from then on both are back
// at their default, so that a further one ends a process whose loop no longer
// answers. A signal during setup is acted on once setup is over.
void quit_on_termination_signals(const fw::App& app);

}  // namespace ostrel
