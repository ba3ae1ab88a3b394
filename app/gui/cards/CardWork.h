#pragma once

#include <functional>

// Runs the card calls of a dialog on a worker thread while the window keeps
// painting: a card may take its whole exchange deadline to answer, or never
// answer. Input to the program is held back until the work ends, so nothing
// starts a second card operation meanwhile. The work's exception (a
// qel_exception from the card classes) is raised again on the calling
// thread. The work must not touch widgets.
void RunCardWork(const std::function<void()>& work);
