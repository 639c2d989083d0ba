// A stand-alone producer that knows only the ring's published layout: region
// "/_m_<N>.<uid>" ("/_m_6" for channel 6, the calibration tool's) = int32
// write offset, int32 read offset, data area; records are an int32 length, 4
// reserved bytes and the payload, 8-byte aligned, with negative wrap markers.
// It shares no code with the controller.
//
//   events_peer id TYPENAME                 print the identifier of a type name
//   events_peer post N TYPENAME COUNT [sem] post COUNT records {id, int32 seq}
//   events_peer command6 N                  post the three calibration commands
//   events_peer corrupt N                   write a corrupt length into the ring
//   events_peer signal N                    post the semaphore "/_s_<N>.<uid>"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

uint32_t hashName(const char* name)
{
    uint32_t id = 0;
    for (const char* p = name; *p; ++p) {
        id *= 0x811C9DC5u;
        id ^= uint32_t(int32_t(static_cast<signed char>(*p)));
    }
    return id;
}

struct Ring {
    volatile int32_t* header = nullptr;
    unsigned char* area = nullptr;
    uint32_t size = 65536;
};

// Channel 6's names carry no user: the calibration tool opens them as they are.
std::string name(const char* kind, int channel)
{
    const std::string base = std::string("/_") + kind + "_" + std::to_string(channel);
    return channel == 6 ? base : base + "." + std::to_string(geteuid());
}

bool openRing(int channel, Ring& ring)
{
    const std::string name = ::name("m", channel);
    const int fd = shm_open(name.c_str(), O_RDWR, 0);
    if (fd < 0)
        return false;
    void* region = mmap(nullptr, ring.size + 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (region == MAP_FAILED)
        return false;
    ring.header = static_cast<volatile int32_t*>(region);
    ring.area = static_cast<unsigned char*>(region) + 8;
    return true;
}

bool post(Ring& ring, const void* payload, uint32_t bytes)
{
    const uint32_t need = (bytes + 15) & ~7u;
    for (;;) {
        const uint32_t w = uint32_t(ring.header[0]);
        const uint32_t r = uint32_t(ring.header[1]);
        if (ring.size + r - w < need)
            return false;
        const uint32_t p = w & (ring.size - 1);
        if (ring.size - p >= need) {
            int32_t length = int32_t(need);
            std::memcpy(ring.area + p, &length, 4);
            std::memcpy(ring.area + p + 8, payload, bytes);
            __sync_synchronize();
            ring.header[0] = int32_t(w + need);
            __sync_synchronize();
            return true;
        }
        int32_t marker = int32_t(p) - int32_t(ring.size);
        std::memcpy(ring.area + p, &marker, 4);
        __sync_synchronize();
        ring.header[0] = int32_t(w + (ring.size - p));
    }
}

void signal(int channel)
{
    const std::string name = ::name("s", channel);
    sem_t* semaphore = sem_open(name.c_str(), 0);
    if (semaphore != SEM_FAILED) {
        sem_post(semaphore);
        sem_close(semaphore);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const std::string command = argv[1];
    if (command == "id") {
        std::printf("%u\n", hashName(argv[2]));
        return 0;
    }
    const int channel = std::atoi(argv[2]);
    if (command == "signal") {
        signal(channel);
        return 0;
    }
    Ring ring;
    if (!openRing(channel, ring))
        return 3;
    if (command == "post" && argc >= 5) {
        const uint32_t id = hashName(argv[3]);
        const int count = std::atoi(argv[4]);
        const bool withSignal = argc >= 6;
        for (int32_t i = 0; i < count; ++i) {
            int32_t record[2] = {int32_t(id), i};
            while (!post(ring, record, sizeof record))
                usleep(1000);  // the consumer frees room as it reads
            if (withSignal)
                signal(channel);
        }
        return 0;
    }
    if (command == "command6") {
        unsigned char reload[64] = {};
        const uint32_t reloadId = hashName("N7tavroap18CReloadFilterEventE");
        std::memcpy(reload, &reloadId, 4);
        std::strcpy(reinterpret_cast<char*>(reload + 4), "/tmp/room.filter");
        unsigned char unknown[8] = {0xEF, 0xBE, 0xAD, 0xDE, 1, 0, 0, 0};
        unsigned char filtering[5] = {};
        const uint32_t filteringId = hashName("N7tavroap23CSetFilteringStateEventE");
        std::memcpy(filtering, &filteringId, 4);
        filtering[4] = 1;
        unsigned char lock[5] = {};
        const uint32_t lockId = hashName("N7tavroap24CLockDeviceSettingsEventE");
        std::memcpy(lock, &lockId, 4);
        lock[4] = 1;
        const bool ok = post(ring, reload, uint32_t(4 + std::strlen("/tmp/room.filter") + 1))
            && post(ring, unknown, sizeof unknown) && post(ring, filtering, sizeof filtering)
            && post(ring, lock, sizeof lock);
        return ok ? 0 : 4;
    }
    if (command == "corrupt") {
        // A record length far past the end of the area.
        const uint32_t w = uint32_t(ring.header[0]);
        const int32_t length = 1 << 30;
        std::memcpy(ring.area + (w & (ring.size - 1)), &length, 4);
        __sync_synchronize();
        ring.header[0] = int32_t(w + 16);
        return 0;
    }
    return 2;
}
