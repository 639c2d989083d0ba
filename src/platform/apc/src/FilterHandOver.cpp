// The filter hand-over: filter files are read on the message thread into the
// collector's tables; handles reach the render thread as records on channel 0
// (or go to the engine directly while audio is stopped); they are released
// only once the engine holds none of them.

#include "APCImpl.h"

#include "tavro/Log.h"
#include "tavro/Settings.h"
#include "tavro/filter/FilterFile.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <new>
#include <thread>

using tavro::filter::InstalledKind;

namespace apcontrol {

namespace {

constexpr uint32_t kClearWaitCycles = 16;
constexpr uint32_t kBlockFrames = 512;
constexpr int kPollMilliseconds = 10;

}  // namespace

// --- CImpl: talking to the engine directly ---------------------------------------------------

template <typename Work>
bool CAPC::CImpl::whileAudioStopped(Work&& work)
{
    std::lock_guard<tavro::CRecursivePIMutex> guard(playThrough->GetFormatLock());
    if (playThrough->IsRunning())
        return false;
    applyQueuedRecords();
    work();
    return true;
}

void CAPC::CImpl::applyQueuedRecords()
{
    // Only while no render cycle runs: this thread is then channel 0's only consumer.
    event::CRingReader reader{&event::getChannel(event::transport::kRealTime, event::CEventChannel::kConsumer)->ring(),
                              event::transport::kRealTime};
    while (event::dispatchNext(reader) != event::kEmpty) {
    }
}

void CAPC::CImpl::takeFiltersBackByForce()
{
    bool restart = false;
    {
        std::lock_guard<tavro::CRecursivePIMutex> guard(playThrough->GetFormatLock());
        restart = playThrough->IsConnected();
        playThrough->Stop();
        applyQueuedRecords();
        playThrough->ForgetAllFilters();
    }
    if (restart && playThrough->IsConnected() && playThrough->Start() != 0)
        TLOG_ERROR("removeAllFilters: audio could not be started again");
}

/// The filter file `name` with the extension: a name that ends in ".filter" or
/// ".xml" (a path the calibration tool sent) has that extension replaced; any
/// other name keeps its dots ("Studio 5.1" is "Studio 5.1.xml", not "Studio 5.xml").
static juce::File filterFile(const juce::File& folder, const std::string& name, const char* extension)
{
    const juce::File named = folder.getChildFile(juce::String::fromUTF8(name.c_str()));
    if (named.hasFileExtension("filter;xml"))
        return named.withFileExtension(extension);
    return named.getSiblingFile(named.getFileName() + "." + extension);
}

// --- CAPC operations ---------------------------------------------------------------------------

bool CAPC::setMinimumPhase(bool on)
{
    if (m_impl)
        m_impl->installKind(on ? InstalledKind::MinimumPhase : InstalledKind::NonMinimumPhase);
    return true;
}

EResult CAPC::setFilter(const std::string& name)
{
    if (!m_impl)
        return kNothingToActOn;
    if (name.empty()) {
        TLOG_TRACE("Removing filters!");
        m_impl->removeAllFilters();
        m_impl->filterName.clear();
        return kSuccess;
    }
    TLOG_TRACE("Setting up new filter from " << name);
    const juce::File folder = tavroap::getAppFolder(tavroap::EAppFolder::Filters);
    EResult result = kFilterUnreadable;
    for (const char* extension : {"filter", "xml"}) {
        const juce::File path = filterFile(folder, name, extension);
        result = m_impl->loadFilterFile(path.getFullPathName().toStdString());
        if (result == kSuccess) {
            m_impl->installKind(InstalledKind::NonMinimumPhase);
            m_impl->filterName = name;
            return kSuccess;
        }
    }
    TLOG_ERROR("Failed setting up new filter from " << name);
    m_impl->removeAllFilters();
    return result;
}

// --- CImpl: reading, installing, removing ----------------------------------------------------

EResult CAPC::CImpl::loadFilterFile(const std::string& path)
{
    // Only a regular file is read: a pipe or a device would block the message
    // thread or never end.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        if (std::filesystem::exists(path, error))
            TLOG_ERROR("Filter file " << path << " is not a regular file");
        return kFilterUnreadable;
    }
    if (collector.installedKind != InstalledKind::None)
        removeAllFilters();
    // Nothing in the tables is installed now; drop what a failed read left.
    collector.ReleaseAll();
    std::string problem;
    tavro::parser::FIIR::EResult parsed = tavro::parser::FIIR::EResult::Ok;
    const tavro::filter::EResult read = tavro::filter::ReadFilterFile(path, collector, &parsed, &problem);
    if (read != tavro::filter::EResult::Ok) {
        if (!problem.empty())
            TLOG_ERROR("Filter file " << path << " " << problem);
        else
            TLOG_ERROR("Filter file " << path << " is not a valid filter file ("
                                      << tavro::parser::FIIR::ResultName(parsed) << ")");
        // A file that failed halfway leaves part of its filters in the
        // tables; they were never handed over and must not mix with the next file.
        collector.ReleaseAll();
        collector.installedKind = InstalledKind::None;
        return kFilterUnreadable;
    }
    return kSuccess;
}

void CAPC::CImpl::installKind(InstalledKind kind)
{
    TLOG_TRACE("Load filter, minPhase = " << (kind == InstalledKind::MinimumPhase ? 1 : 0));
    if (kind == collector.installedKind)
        return;
    collector.installedKind = kind;
    const tavro::filter::FilterTable& table =
        kind == InstalledKind::MinimumPhase ? collector.minimumPhaseTable : collector.nonMinimumPhaseTable;
    const uint32_t channels = playThrough->GetChannels();
    for (uint32_t i = 0; i < channels; ++i) {
        auto found = table.find(i);
        if (found == table.end()) {
            postFilterHandle(0, RemovalMark, int32_t(i), false);
            continue;
        }
        for (const auto& [rate, handle] : found->second.filters)
            postFilterHandle(int32_t(rate), handle, int32_t(i), false);
    }
}

bool CAPC::CImpl::postFilterHandle(int32_t sampleRate, FiirHandle handle, int32_t channel, bool discard)
{
    const bool direct = whileAudioStopped([&] {
        TLOG_INFO("Setting filter for channel " << channel << " (sr = " << sampleRate << ") directly");
        playThrough->SetFilter(uint32_t(sampleRate), uint32_t(channel), handle);
    });
    if (direct)
        return false;

    event::CSharedRing& ring = event::getChannel(event::transport::kRealTime, event::CEventChannel::kProducer)->ring();
    if (!ring.isValid())
        return false;
    void* space = ring.reserve(sizeof(CDspFilterEvent));
    if (space == nullptr)
        return false;
    TLOG_TRACE("Posting new handle " << static_cast<const void*>(handle));
    auto* record = new (space) CDspFilterEvent();
    record->sampleRate = sampleRate;
    record->channelIndex = channel;
    record->filterHandle = handle;
    record->discard = discard;
    ring.commit(space);
    return true;
}

void CAPC::CImpl::removeAllFilters()
{
    if (collector.installedKind == InstalledKind::None)
        return;

    const bool stopped = whileAudioStopped([&] { playThrough->ForgetAllFilters(); });
    if (!stopped) {
        // Audio runs: the render thread drops its filters at its next cycle.
        CDspClearAllFiltersEvent clear;
        if (!event::postEvent(event::transport::kRealTime, clear)) {
            TLOG_ERROR("removeAllFilters: the render thread cannot be reached (channel 0 full or missing); "
                       "stopping audio to take the filters back");
            takeFiltersBackByForce();
        } else {
            const uint64_t target = ++m_clearsPosted;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(clearWaitMilliseconds());
            // The clear record must have been taken (records before it may
            // still name handles) and the engine must hold no handle.
            while (clearAcknowledger->seen() < target || playThrough->HasFilters()) {
                // Audio may stop meanwhile (the application stopped playing):
                // then the engine is told directly.
                if (whileAudioStopped([&] { playThrough->ForgetAllFilters(); }))
                    break;
                if (std::chrono::steady_clock::now() > deadline) {
                    TLOG_ERROR("removeAllFilters: the render thread did not let go of its filters within "
                               << clearWaitMilliseconds() << " ms; stopping audio to take them back");
                    takeFiltersBackByForce();
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds));
            }
        }
    }
    collector.ReleaseAll();
    collector.installedKind = InstalledKind::None;
}

uint32_t CAPC::CImpl::clearWaitMilliseconds() const
{
    uint32_t rate = 48000;
    auto device = owner.m_system.device(playThrough->GetOutputDeviceId());
    tavro::hal::StreamDescription format;
    if (device && device->streamFormat(tavro::hal::Direction::Output, 0, format) == tavro::hal::kOk &&
        format.sampleRate >= 8000.0)
        rate = uint32_t(format.sampleRate);
    return kClearWaitCycles * kBlockFrames * 1000 / rate + 1;
}

}  // namespace apcontrol
