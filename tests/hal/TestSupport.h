#pragma once
// Helpers of the audio-layer tests: a scratch folder, a log capture on the
// root logger, and per-thread counters of allocations and mutex locks (see
// TestSupport.cpp) that prove an IO loop allocates and locks nothing.

#include "tavro/Log.h"

#include <log4cplus/appender.h>
#include <log4cplus/spi/loggingevent.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace haltest {

/// A fresh folder under the system's temporary folder, removed at the end.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};

/// Captures every log line (message text) while it exists; root level TRACE.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    std::size_t count(const std::string& text) const;
    void clear();

private:
    class Appender;
    log4cplus::SharedAppenderPtr appender_;
    Appender* raw_;
};

/// Allocations (operator new) and mutex locks made by this thread so far.
std::uint64_t allocationsOnThisThread();
std::uint64_t locksOnThisThread();
/// Whether lock counting works in this build (not under ThreadSanitizer).
bool locksCounted();

/// Polls `condition` every millisecond for at most `limit`; true once it holds.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace haltest
