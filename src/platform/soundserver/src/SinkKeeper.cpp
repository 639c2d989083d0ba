/*
 * Keeps a virtual output sink on whichever sound server runs in step with whether the device is
 * present, using a worker thread started by the constructor. setDevicePresent and requestDefault
 * record requests under lock_, mark changed_ and wake the worker, and waitForPass lets a caller
 * block until a pass begun after the call has finished. Each pass picks a backend, then adds or
 * removes the sink and makes it the default as asked. It publishes the server and sinkPresent in
 * status_ under lock_. The destructor stops the worker, whose finish step removes a sink it can
 * still find before releasing the backend.
 */
#include "tavro/soundserver/SinkKeeper.h"

#include "Backend.h"
#include "SinkDefinition.h"
#include "tavro/Log.h"

namespace tavro::soundserver {

namespace {
/// After a refused sink, how long until the keeper asks again (a server
/// without the ALSA snippet refuses every time; its log need not fill up).
constexpr std::chrono::seconds kRetryAfterRefusal{30};
/// How often a server that costs a program run per question is asked again.
constexpr std::chrono::seconds kCostlyCheckInterval{30};
}  // namespace

const char* sinkName() { return definition::kName; }
const char* sinkDescription() { return definition::kDescription; }

// Server::None, and any value outside the listed cases, falls through to the generic text.
const char* serverName(Server server)
{
    switch (server) {
    case Server::PipeWire: return "PipeWire";
    case Server::PulseAudio: return "PulseAudio";
    case Server::None: break;
    }
    return "no sound server";
}

SinkKeeper::SinkKeeper() : SinkKeeper(Options{}) {}

// The worker runs pass() as soon as thread_ is constructed, so options_ must already hold its
// value by then.
SinkKeeper::SinkKeeper(const Options& options) : options_(options), thread_([this] { run(); }) {}

SinkKeeper::~SinkKeeper()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        // stopping_ is set under the lock so the worker cannot miss it between testing its wait
        // predicate and going to sleep; join then waits for run(), including finish's sink
        // removal.
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void SinkKeeper::setDevicePresent(bool present)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Setting the same value again neither marks a change nor wakes the worker.
        if (devicePresent_ == present)
            return;
        devicePresent_ = present;
        changed_ = true;
    }
    wake_.notify_all();
}

void SinkKeeper::requestDefault()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A repeated request is not filtered: each one marks a change and forces a full check on
        // the next pass.
        defaultRequested_ = true;
        changed_ = true;
    }
    wake_.notify_all();
}

SinkKeeper::Status SinkKeeper::status() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return status_;
}

bool SinkKeeper::waitForPass(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(lock_);
    // A pass under way may have missed what the caller just asked for: wait for the next one.
    const unsigned long target = started_ + 1;
    // changed_ cuts the worker's interval wait short and also makes the next pass query a costly
    // server.
    changed_ = true;
    wake_.notify_all();
    return passed_.wait_for(lock, timeout, [&] { return status_.passes >= target || stopping_; });
}

void SinkKeeper::run()
{
    std::unique_lock<std::mutex> lock(lock_);
    while (!stopping_) {
        // started_ is counted before the pass and status_.passes after it, which lets waitForPass
        // tell a pass in progress from a finished one.
        ++started_;
        pass(lock);
        ++status_.passes;
        passed_.notify_all();
        // Sleeps for options_.interval unless a change or a stop arrives first.
        wake_.wait_for(lock, options_.interval, [this] { return stopping_ || changed_; });
    }
    // finish talks to the sound server, so it runs unlocked; waiters are woken afterwards because
    // no further passes will come.
    lock.unlock();
    finish();
    lock.lock();
    passed_.notify_all();
}

bool SinkKeeper::chooseServer()
{
    // The backend from the last pass is tried first, so a server that still answers is kept
    // without probing the others.
    if (backend_ && backend_->connect())
        return true;
    // PipeWire first: it serves PulseAudio's clients too, but not its modules.
    backend_ = makePipeWireBackend();
    if (backend_ && backend_->connect())
        return true;
    backend_ = makePulseAudioBackend();
    if (backend_->connect())
        return true;
    backend_.reset();
    return false;
}

void SinkKeeper::pass(std::unique_lock<std::mutex>& lock)
{
    // Requests are copied and cleared under the lock before it is dropped for slow backend calls;
    // a request arriving meanwhile sets changed_ again for the next pass.
    const bool present = devicePresent_;
    const bool wantDefault = defaultRequested_;
    const bool changed = changed_;
    changed_ = false;
    defaultRequested_ = false;
    lock.unlock();

    // before lets the pass notice that a different server took over, which forces a full check.
    const Server before = backend_ ? backend_->server() : Server::None;
    const bool running = chooseServer();
    const Server server = running ? backend_->server() : Server::None;
    const auto now = std::chrono::steady_clock::now();
    // The server is logged once at the first pass and then only when it changes.
    if (!serverLogged_ || server != loggedServer_) {
        if (server == Server::None)
            TLOG_INFO("Sound server: neither PipeWire nor PulseAudio runs; applications reach the processor "
                      "through the ALSA PCM 'tavro' only");
        else
            TLOG_INFO("Sound server: " << serverName(server) << " runs");
        serverLogged_ = true;
        loggedServer_ = server;
    }

    bool sinkPresent = false;
    if (running) {
        // A server whose questions cost a program run is asked when something
        // changed, and otherwise now and then (it may have restarted).
        const bool look = changed || server != before || !backend_->queriesAreCostly() || now >= nextFullCheck_;
        if (look) {
            nextFullCheck_ = now + kCostlyCheckInterval;
            sinkPresent = backend_->hasSink();
            std::string error;
            // After a refusal the add is retried only once kRetryAfterRefusal has passed, unless a
            // change arrives sooner.
            if (present && !sinkPresent && (now >= nextAddAttempt_ || changed)) {
                if (backend_->addSink(error)) {
                    sinkPresent = true;
                    // Clearing the remembered error lets the same refusal be logged again if it
                    // recurs after a success.
                    lastAddError_.clear();
                    TLOG_INFO("Sound server: added the output '" << definition::kDescription << "' (sink '"
                                                                 << definition::kName << "') to " << serverName(server));
                } else {
                    nextAddAttempt_ = now + kRetryAfterRefusal;
                    // Only an error that differs from the previous one is logged, so a server that
                    // keeps refusing logs once.
                    if (error != lastAddError_)
                        TLOG_ERROR("Sound server: " << serverName(server) << " could not add the output '"
                                                    << definition::kDescription << "': " << error
                                                    << ". The server must find the ALSA PCM '" << definition::kPcm
                                                    << "' (the snippet 50-tavro.conf in /etc/alsa/conf.d/ or "
                                                       "included from ~/.config/alsa/asoundrc)");
                    lastAddError_ = error;
                }
            } else if (!present && sinkPresent) {
                if (backend_->removeSink(error)) {
                    sinkPresent = false;
                    TLOG_INFO("Sound server: removed the output '" << definition::kDescription << "' from "
                                                                   << serverName(server));
                } else {
                    TLOG_WARN("Sound server: could not remove the output '" << definition::kDescription << "' from "
                                                                            << serverName(server) << ": " << error);
                }
            }
        } else {
            lock.lock();
            // Without a fresh query, the last published sinkPresent is carried over.
            sinkPresent = status_.sinkPresent;
            lock.unlock();
        }
    }

    // A wish for the default output waits until the sink exists (the server
    // may start after the controller, or the sink come a moment later); it
    // is said once in the log when it has to wait.
    if (wantDefault) {
        defaultPending_ = true;
        defaultWaitLogged_ = false;
    }
    // A wish for the default output is dropped once the device is gone.
    if (defaultPending_ && !present)
        defaultPending_ = false;
    if (defaultPending_) {
        std::string error;
        if (running && sinkPresent) {
            // The wish is spent after a single attempt, even if makeSinkDefault fails.
            defaultPending_ = false;
            if (backend_->makeSinkDefault(error))
                TLOG_INFO("Sound server: '" << definition::kDescription << "' is now " << serverName(server)
                                            << "'s default output");
            else
                TLOG_WARN("Sound server: could not make '" << definition::kDescription << "' "
                                                           << serverName(server) << "'s default output: " << error);
        } else if (!defaultWaitLogged_) {
            defaultWaitLogged_ = true;
            if (!running)
                TLOG_INFO("Sound server: none runs, so only the device service's default output changed; "
                          "applications reach the processor through the ALSA PCM 'tavro' (the output becomes "
                          "the sound server's default when one starts)");
            else
                TLOG_WARN("Sound server: " << serverName(server) << " has no output '" << definition::kDescription
                                           << "' yet to make its default (it becomes the default once it exists)");
        }
    }

    // The lock is taken again before returning, because run() expects to hold it.
    lock.lock();
    status_.server = server;
    status_.sinkPresent = sinkPresent;
}

void SinkKeeper::finish()
{
    // The controller lets go of the virtual device: nothing may keep playing
    // to a sink that no longer reaches it.
    if (!backend_ || !backend_->connect() || !backend_->hasSink())
        return;
    std::string error;
    if (backend_->removeSink(error))
        TLOG_INFO("Sound server: removed the output '" << definition::kDescription << "' from "
                                                       << serverName(backend_->server()));
    else
        TLOG_WARN("Sound server: could not remove the output '" << definition::kDescription << "' from "
                                                                << serverName(backend_->server()) << ": " << error);
    backend_.reset();
}

}  // namespace tavro::soundserver
