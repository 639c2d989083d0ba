#pragma once
// Stopping a JUCE thread without ever killing it: JUCE's stopThread kills a
// thread that has not finished within its time-out, which leaves whatever it
// held (locks, the message queue, the bus) in an unknown state. Here the
// time-out only decides when a WARN line is logged; then the thread is waited
// for until it ends.

#include "tavro/Log.h"

#include <juce_core/juce_core.h>

namespace apcontrol {

inline void stopWithoutForce(juce::Thread& thread, int warnAfterMilliseconds)
{
    thread.signalThreadShouldExit();
    thread.notify();
    if (thread.waitForThreadToExit(warnAfterMilliseconds))
        return;
    TLOG_WARN("Thread '" << thread.getThreadName() << "' did not stop within " << warnAfterMilliseconds
                         << " ms, waiting for it");
    thread.waitForThreadToExit(-1);
}

}  // namespace apcontrol
