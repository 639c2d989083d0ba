/*
 * Replaces the program's allocation functions and, outside ThreadSanitizer builds,
 * pthread_mutex_lock with versions that bump thread-local counters. A test reads a counter before
 * and after a span of work on one thread and learns whether that span allocated or locked. A
 * namespace-scope object attaches a null appender to the root logger during static initialisation.
 * LogCapture adds a second appender that stores message texts under its own mutex until the
 * capture is destroyed. ScratchFolder makes a unique temporary folder with mkdtemp and removes it
 * recursively when destroyed, and waitUntil polls a condition for tests that wait on other
 * threads.
 */
#include "TestSupport.h"

#include <dlfcn.h>
#include <log4cplus/nullappender.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>

namespace {
// Thread-local, so work on an IO thread is counted apart from every other thread. The counters
// only grow and are never reset, so callers take differences.
thread_local std::uint64_t tlAllocations = 0;
thread_local std::uint64_t tlLocks = 0;
// Lines logged outside a LogCapture go nowhere (instead of log4cplus's
// complaint about a logger without appenders).
struct QuietRootLogger {
    // Built during static initialisation, so the null appender is in place before any test body
    // logs.
    QuietRootLogger() {
        tavro::logging::initialiseLibrary();
        tavro::logging::rootLogger().addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
    }
} quietRootLogger;
}  // namespace

// Counting allocation functions for the whole test program.
void* operator new(std::size_t size) {
    // The increment comes before malloc, so a request that then fails is counted too. A zero size
    // becomes one byte so that malloc(0) cannot return a null that would be taken as failure.
    ++tlAllocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The array and nothrow forms route through the counting versions, so every form adds one to the
// same counter.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    ++tlAllocations;
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Every delete form frees with std::free to match the malloc in the new operators; frees are not
// counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

#if !defined(__SANITIZE_THREAD__)
// Counting pthread_mutex_lock: the program's own definition comes first, so
// std::mutex and every library's locks pass through it.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    using Lock = int (*)(pthread_mutex_t*);
    // Found on the first call through RTLD_NEXT, which is the next definition after this program's
    // own, and kept for every later call.
    static Lock real = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    // Counted before the real lock is taken, so a lock that blocks is counted as well.
    ++tlLocks;
    return real(mutex);
}
#endif

namespace haltest {

// Each of these reads only the calling thread's counter, so work on other threads never shows
// here.
std::uint64_t allocationsOnThisThread() { return tlAllocations; }
std::uint64_t locksOnThisThread() { return tlLocks; }
// Lets tests skip lock assertions when the counting pthread_mutex_lock is compiled out.
bool locksCounted() {
#if defined(__SANITIZE_THREAD__)
    return false;
#else
    return true;
#endif
}

ScratchFolder::ScratchFolder() {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer that
    // ends in those six characters.
    std::string pattern = (std::filesystem::temp_directory_path() / "tavro-hal-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    // On failure the path stays empty, and the destructor treats that as nothing to remove.
    path_ = made != nullptr ? made : "";
}

ScratchFolder::~ScratchFolder() {
    // The error_code overload keeps remove_all from throwing inside a destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

void ScratchFolder::write(const std::string& name, const std::string& text) const {
    // Creates or truncates the file. The temporary stream is flushed and closed at the end of the
    // statement.
    std::ofstream(file(name)) << text;
}

// Keeps only each event's message text, not its level or logger, so tests compare plain strings.
class LogCapture::Appender : public log4cplus::Appender {
public:
    // log4cplus expects each concrete appender to call destructorImpl from its own destructor.
    ~Appender() override { destructorImpl(); }
    void close() override {}
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy taken under the lock, so callers can read it while other threads keep
        // logging.
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

protected:
    // May be called from any thread that logs, which is why every access takes the mutex.
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(event.getMessage());
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

LogCapture::LogCapture() {
    tavro::logging::initialiseLibrary();
    // raw_ keeps a typed pointer for lines and clear, while the shared pointer made on the next
    // line owns the appender.
    raw_ = new Appender();
    appender_ = log4cplus::SharedAppenderPtr(raw_);
    tavro::logging::rootLogger().addAppender(appender_);
    // TRACE lets every level through, so each message reaches the capture.
    tavro::logging::setRootLevel(log4cplus::TRACE_LOG_LEVEL);
}

// Removing by the same shared pointer detaches only this capture; the null appender stays
// attached.
LogCapture::~LogCapture() { tavro::logging::rootLogger().removeAppender(appender_); }

std::vector<std::string> LogCapture::lines() const { return raw_->lines(); }

std::size_t LogCapture::count(const std::string& text) const {
    std::size_t n = 0;
    // Counts only whole-line matches, so a line that merely contains the text does not count.
    for (const auto& l : raw_->lines()) n += l == text ? 1 : 0;
    return n;
}

void LogCapture::clear() { raw_->clear(); }

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // The condition is checked at least once and again after each sleep, so a condition that
        // already holds returns true at once, even with a zero limit.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace haltest
