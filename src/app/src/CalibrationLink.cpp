#include "tavro/app/CalibrationLink.h"

#include "events/Events.h"
#include "tavro/Log.h"
#include "tavro/Settings.h"

#include <cstring>
#include <filesystem>

namespace {
constexpr int kChannel = event::transport::kExternal;
// A full ring of the smallest records; more in one go would only mean that
// the tool writes faster than the message thread reads.
constexpr int kMostRecordsPerDelivery = int(event::CEventChannel::kDataSize / 16);
}  // namespace

CalibrationLink::CalibrationLink()
{
    if (!tavroap::Settings::gaugeConnection()) {
        TLOG_INFO("Gauge connection disabled");
        return;
    }
    channel_ = std::make_unique<event::CEventChannel>(kChannel, event::CEventChannel::kConsumer);
    if (channel_->open())
        TLOG_INFO("Gauge connection server started");
}

CalibrationLink::~CalibrationLink() = default;

bool CalibrationLink::isRunning() const noexcept
{
    return channel_ != nullptr && channel_->ring().isValid();
}

int CalibrationLink::deliver()
{
    if (!isRunning())
        return 0;
    event::CSharedRing& ring = channel_->ring();
    event::CRingReader reader{&ring, event::transport::kExternal};
    int taken = 0;
    for (; taken < kMostRecordsPerDelivery; ++taken) {
        uint32_t payloadBytes = 0;
        const void* record = ring.peek(&payloadBytes);
        if (record == nullptr)
            break;
        // The path of a reload runs to its NUL, which must lie inside the record.
        if (payloadBytes >= sizeof(uint32_t) && event::eventIdOf(record) == tavroap::CReloadFilterEvent::id()
            && std::memchr(static_cast<const char*>(record) + 4, 0, payloadBytes - 4) == nullptr) {
            TLOG_WARN("Gauge connection: a reload command without the end of its path (" << payloadBytes
                                                                                        << " bytes) was dropped");
            ring.release();
            continue;
        }
        event::dispatchNext(reader);
    }
    return taken;
}

juce::String CalibrationLink::filterNameFor(const juce::String& path)
{
    if (path.isEmpty())
        return {};
    const juce::File calibrationFolder = tavroap::getCalibrationToolFilterFolder();
    // ".." steps in an absolute path are taken out first, so that a path that
    // leaves the folder is not taken for one inside it.
    const auto normal = std::filesystem::path(path.toStdString()).lexically_normal().string();
    const juce::File file = calibrationFolder.getChildFile(juce::String::fromUTF8(normal.c_str()));
    if (file.isAChildOf(calibrationFolder))
        return file.getRelativePathFrom(calibrationFolder);
    return file.getRelativePathFrom(tavroap::getAppFolder(tavroap::EAppFolder::Filters));
}
