// Mixer + delivery cost per block: GetAudioData handled by the transport in
// process, mixing 1, 4 or 16 started streams of 16 channels into the block.
// Reported as a fraction of the block period at 48 kHz (10.67 ms), and against
// the same delivery with no stream (the baseline, measured in the same run).
// The write-to-delivery latency the mixer adds is counted in frames.
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <chrono>

#include "InProcessDriver.h"
#include "tavro/driver/RuntimeDirectory.h"

using namespace tavro;
using tavro::test::InProcessDriver;
using tavro::test::TestBuffer;

namespace {

// 512 / 48000 s ≈ 10,666,667 ns, the 10.67 ms block period used for percent_of_block_period.
constexpr double kBlockPeriodNanoseconds = 512.0 / 48000.0 * 1e9;

// One session of the in-process service sits on pair[0]; its replies and passed descriptors are
// read from pair[1]. rings holds the mapped stream rings and descriptors holds every received
// descriptor, both released in the destructor.
struct MixerSetUp {
    InProcessDriver driver;
    TestBuffer buffer{kIOBufferSize};
    int pair[2] = {-1, -1};
    daemon::DeviceService::Session* session = nullptr;
    std::vector<std::pair<void*, std::size_t>> rings;
    std::vector<int> descriptors;

    // Hello carries the service magic and version, and any other operation carries `value` in
    // values[0]. A stream reply with exactly two descriptors and room for the payload has its
    // payload copied out and its first descriptor mapped read-write for ringBytes. Returns the
    // reply header's result, which the set-up ignores.
    std::uint32_t request(service::EOperation operation, std::uint32_t value, service::StreamPayload* stream = nullptr)
    {
        service::ServiceRequest message{};
        message.operation = operation;
        message.values[0] = operation == service::kOpHello ? service::kServiceMagic : value;
        message.values[1] = operation == service::kOpHello ? service::kServiceVersion : 0;
        driver.service->handleDatagram(*session, reinterpret_cast<const std::uint8_t*>(&message), sizeof message, nullptr, 0);
        std::uint8_t reply[256];
        int received[4], count = 0;
        const ssize_t size = driver::receiveDatagram(pair[1], reply, sizeof reply, received, 4, &count);
        if (stream != nullptr && count == 2 && size >= ssize_t(sizeof(service::ServiceReplyHeader) + sizeof *stream)) {
            std::memcpy(stream, reply + sizeof(service::ServiceReplyHeader), sizeof *stream);
            void* mapping = mmap(nullptr, stream->ringBytes, PROT_READ | PROT_WRITE, MAP_SHARED, received[0], 0);
            rings.emplace_back(mapping, stream->ringBytes);
        }
        // Every received descriptor is kept, including the ring's, so each one is closed exactly
        // once in the destructor.
        for (int i = 0; i < count; ++i)
            descriptors.push_back(received[i]);
        service::ServiceReplyHeader header{};
        std::memcpy(&header, reply, sizeof header);
        return header.result;
    }

    // Order of set-up: user client, accepted formats (48 kHz, 16 channels), IO buffer
    // registration, session, hello, format, then each stream opened and started by the id its open
    // reply returned.
    explicit MixerSetUp(int streams)
    {
        _SSampleRates rates{};
        rates.nSampleRates = 1;
        rates.nChannelCounts = 1;
        rates.sampleRates[0] = 48000;
        rates.channelCounts[0] = 16;
        driver.call(kMethodOpenUserClient);
        driver.call(kMethodSetAcceptedFormats, {}, &rates, sizeof rates);
        driver.call(kMethodRegisterIOBuffer, {1, 0, 0, kIOBufferSize}, nullptr, 0, buffer.fd);
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
        session = driver.service->addSession(pair[0], family::Task{getpid(), getuid(), getgid()});
        request(service::kOpHello, 0);
        request(service::kOpSetFormat, 0);
        service::ServiceRequest format{};
        format.operation = service::kOpSetFormat;
        format.values[0] = 48000;
        format.values[1] = 16;
        // Sent directly and not through request(), so its reply is read and dropped below with a
        // plain recv and no descriptors.
        driver.service->handleDatagram(*session, reinterpret_cast<const std::uint8_t*>(&format), sizeof format, nullptr, 0);
        std::uint8_t discard[64];
        recv(pair[1], discard, sizeof discard, 0);
        for (int s = 0; s < streams; ++s) {
            service::StreamPayload stream{};
            request(service::kOpOpenStream, 0, &stream);
            request(service::kOpStartStream, stream.streamId);
        }
        // With no stream nothing else starts the engine, so the no-stream baseline starts it here
        // to still deliver blocks.
        if (streams == 0)
            driver.engine()->startAudioEngine();
    }
    ~MixerSetUp()
    {
        for (auto& [mapping, size] : rings)
            munmap(mapping, size);
        for (int fd : descriptors)
            close(fd);
        // The session is removed before its socket ends are closed.
        driver.service->removeSession(*session);
        close(pair[0]);
        close(pair[1]);
    }
    // Keeps every ring full, as writers ahead of the device would.
    void refill()
    {
        for (auto& [mapping, size] : rings) {
            auto* header = static_cast<service::StreamRingHeader*>(mapping);
            // Sets each ring to 4096 queued frames ahead of the reader, with a release store, so
            // the mixer never finds a stream short; the sample data itself is left as it is.
            header->writeFrames.store(header->readFrames.load(std::memory_order_relaxed) + 4096, std::memory_order_release);
        }
    }
};

double deliverNanoseconds(MixerSetUp& setUp, int blocks)
{
    const auto request = InProcessDriver::encodeCall(kMethodGetAudioData, {0, 16 * 4 * 512, 0, 1});
    std::uint8_t reply[daemon::UserClientTransport::kReplyCapacity];
    int none[1];
    bool closeAfter = false;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < blocks; ++i) {
        setUp.refill();
        // Calls the transport directly with no socket, so the time covers mixing and delivery
        // only, not IPC.
        setUp.driver.transport->handleDatagram(request.data(), request.size(), false, none, 0, reply, sizeof reply, closeAfter);
        benchmark::DoNotOptimize(reply);
    }
    // The average per block: the total over all blocks divided by blocks.
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / blocks;
}

void BM_MixAndDeliver(benchmark::State& state)
{
    double baseline = 0;
    {
        MixerSetUp empty(0);
        baseline = deliverNanoseconds(empty, 5000);
    }
    MixerSetUp setUp(int(state.range(0)));
    double perBlock = 0;
    for (auto _ : state)
        perBlock = deliverNanoseconds(setUp, 5000);
    state.counters["ns_per_block"] = perBlock;
    state.counters["percent_of_block_period"] = 100.0 * perBlock / kBlockPeriodNanoseconds;
    state.counters["vs_no_stream"] = perBlock / baseline;
}

// Frames between a write and its delivery, beyond what the writer had queued.
void BM_WriteToDeliveryLatency(benchmark::State& state)
{
    MixerSetUp setUp(1);
    auto [mapping, size] = setUp.rings.front();
    auto* header = static_cast<service::StreamRingHeader*>(mapping);
    // Samples are interleaved 16 per frame after kStreamDataOffset; channel 0 of frame i sits at
    // index i × 16.
    auto* frames = reinterpret_cast<float*>(static_cast<std::uint8_t*>(mapping) + service::kStreamDataOffset);
    const auto request = InProcessDriver::encodeCall(kMethodGetAudioData, {0, 16 * 4 * 512, 0, 1});
    std::uint8_t reply[daemon::UserClientTransport::kReplyCapacity];
    int none[1];
    bool closeAfter = false;
    // The first delivery is not counted.
    setUp.driver.transport->handleDatagram(request.data(), request.size(), false, none, 0, reply, sizeof reply, closeAfter);  // anchor
    double latency = 0;
    for (auto _ : state) {
        const std::uint32_t position = header->writeFrames.load();
        for (std::uint32_t f = 0; f < 512; ++f)
            frames[((position + f) % header->capacityFrames) * 16] = f == 0 ? 1.0f : 0.0f;
        // Published only after the samples are written, with a release store.
        header->writeFrames.store(position + 512, std::memory_order_release);
        std::uint32_t delivered = 0;
        // Adds 512 for each delivered block without the impulse and the impulse's frame for the
        // block that has it; for example two misses and then the impulse at frame 100 give 512 +
        // 512 + 100 = 1124 frames.
        for (;;) {
            setUp.driver.transport->handleDatagram(request.data(), request.size(), false, none, 0, reply, sizeof reply, closeAfter);
            const float* block = setUp.buffer.floats();
            std::uint32_t at = 512;
            for (std::uint32_t f = 0; f < 512 && at == 512; ++f)
                if (block[f * 16] == 1.0f)
                    at = f;
            if (at < 512) {
                delivered += at;
                break;
            }
            delivered += 512;
        }
        // Only the last iteration's count is reported.
        latency = delivered;
    }
    state.counters["added_latency_frames"] = latency;
}

}  // namespace

// Stream counts of 1, 4 and 16, three measured runs of 5000 blocks each.
BENCHMARK(BM_MixAndDeliver)->Arg(1)->Arg(4)->Arg(16)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteToDeliveryLatency)->Iterations(20);
