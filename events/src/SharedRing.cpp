#include "events/SharedRing.h"

#include "tavro/Log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace event {

namespace {
constexpr std::size_t kMaxNameLength = 63;
constexpr uint32_t kHeaderBytes = 8;

// A full barrier between touching a record and moving an offset. The offsets
// themselves are sequentially consistent atomics, which already order the
// record accesses around them; ThreadSanitizer models those but not stand-alone
// fences, so under it the fence is left out.
inline void fullBarrier() noexcept
{
#if !defined(__SANITIZE_THREAD__)
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}

bool isPowerOfTwo(uint32_t value)
{
    return value != 0 && (value & (value - 1)) == 0;
}
}  // namespace

CSharedRing::~CSharedRing()
{
    close();
}

std::string CSharedRing::objectName(const std::string& name)
{
    return (!name.empty() && name[0] == '/') ? name : "/" + name;
}

const char* describe(EOpenProblem problem) noexcept
{
    switch (problem) {
    case EOpenProblem::kNone:
        return "is open";
    case EOpenProblem::kNoConsumer:
        return "has no consumer";
    case EOpenProblem::kOtherUser:
        return "belongs to another user";
    case EOpenProblem::kInUse:
        return "is in use by another process of this user";
    case EOpenProblem::kFailed:
        break;
    }
    return "could not be set up";
}

bool CSharedRing::create(const std::string& name, uint32_t dataSize, ERole role)
{
    close();
    m_problem = EOpenProblem::kNone;
    if (name.size() > kMaxNameLength || !isPowerOfTwo(dataSize) || dataSize % 4096 != 0) {
        m_problem = EOpenProblem::kFailed;
        return false;
    }
    m_name = name;
    m_dataSize = dataSize;
    m_corruptions = 0;
    const bool consumer = (role == kConsumer);
    const std::string object = objectName(name);
    const std::size_t regionSize = std::size_t(dataSize) + kHeaderBytes;
    auto refuse = [this](EOpenProblem problem) {
        m_problem = problem;
        close();
        return false;
    };

    struct stat status {};
    for (int attempt = 0;; ++attempt) {
        // Only this user may read or write the ring: records steer the program.
        m_fd = shm_open(object.c_str(), consumer ? (O_RDWR | O_CREAT) : O_RDWR, 0600);
        if (m_fd < 0) {
            if (errno == ENOENT)
                return refuse(EOpenProblem::kNoConsumer);
            return refuse(errno == EACCES || errno == EPERM ? EOpenProblem::kOtherUser : EOpenProblem::kFailed);
        }
        if (fstat(m_fd, &status) != 0)
            return refuse(EOpenProblem::kFailed);
        if (status.st_uid != geteuid())
            return refuse(EOpenProblem::kOtherUser);  // someone else's object under our name: leave it alone
        if (!consumer) {
            // A region that no consumer holds was left by one that crashed:
            // records put there would never be read.
            if (flock(m_fd, LOCK_SH | LOCK_NB) == 0)
                return refuse(EOpenProblem::kNoConsumer);
            break;
        }
        // A producer probing for a live consumer holds a shared lock for a
        // moment; a consumer's exclusive lock lasts as long as its ring.
        int lockError = 0;
        for (int tries = 0;; ++tries) {
            if (flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
                lockError = 0;
                break;
            }
            lockError = errno;
            if (lockError != EWOULDBLOCK || tries == 20)
                break;
            usleep(500);
        }
        if (lockError != 0)
            return refuse(lockError == EWOULDBLOCK ? EOpenProblem::kInUse : EOpenProblem::kFailed);
        // The consumer before us may have removed the name between our open
        // and our lock: that object is nobody's any more.
        if (fstat(m_fd, &status) == 0 && status.st_nlink > 0)
            break;
        if (attempt == 3)
            return refuse(EOpenProblem::kFailed);
        ::close(m_fd);
        m_fd = -1;
    }

    if (consumer) {
        m_creator = true;
        if (fchmod(m_fd, 0600) != 0 || ftruncate(m_fd, off_t(regionSize)) != 0)
            return refuse(EOpenProblem::kFailed);
    } else if (std::size_t(status.st_size) < regionSize) {
        // Mapping past the object's end would fault on first access.
        return refuse(EOpenProblem::kFailed);
    }
    void* region = mmap(nullptr, regionSize, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
    if (region == MAP_FAILED)
        return refuse(EOpenProblem::kFailed);
    m_region = region;
    if (m_creator) {
        // Keep the consumer's pages resident so that a real-time reader never
        // pages; a refused lock (RLIMIT_MEMLOCK) leaves the ring usable.
        (void)mlock(m_region, regionSize);
        storeWrite(0);
        storeRead(0);
    }
    if (!isValid())
        return refuse(EOpenProblem::kFailed);
    return true;
}

bool CSharedRing::isValid() const noexcept
{
    return m_region != nullptr && m_fd >= 0 && m_dataSize % 4096 == 0 && m_dataSize != 0
        && (loadWrite() & 7) == 0 && (loadRead() & 7) == 0;
}

void CSharedRing::close()
{
    if (m_region != nullptr) {
        const std::size_t regionSize = std::size_t(m_dataSize) + kHeaderBytes;
        if (m_creator)
            (void)munlock(m_region, regionSize);
        munmap(m_region, regionSize);
        m_region = nullptr;
    }
    if (m_fd >= 0) {
        // The name goes while the lock is still held, so no other consumer
        // can have taken the region over in between.
        if (m_creator)
            shm_unlink(objectName(m_name).c_str());
        ::close(m_fd);
        m_fd = -1;
    }
    m_creator = false;
}

int32_t CSharedRing::loadWrite() const noexcept
{
    return __atomic_load_n(&header()[0], __ATOMIC_SEQ_CST);
}

int32_t CSharedRing::loadRead() const noexcept
{
    return __atomic_load_n(&header()[1], __ATOMIC_SEQ_CST);
}

void CSharedRing::storeWrite(int32_t value) noexcept
{
    __atomic_store_n(&header()[0], value, __ATOMIC_SEQ_CST);
}

void CSharedRing::storeRead(int32_t value) noexcept
{
    __atomic_store_n(&header()[1], value, __ATOMIC_SEQ_CST);
}

void* CSharedRing::reserve(uint32_t payloadBytes) noexcept
{
    if (m_region == nullptr)
        return nullptr;
    // 8-byte header plus the payload rounded up to 8.
    const uint64_t need = (uint64_t(payloadBytes) + 15) & ~uint64_t(7);
    if (need > m_dataSize)
        return nullptr;
    for (;;) {
        const uint32_t w = uint32_t(loadWrite());
        const uint32_t r = uint32_t(loadRead());
        const uint32_t used = w - r;  // modulo 2^32
        if (used > m_dataSize || uint64_t(m_dataSize - used) < need)
            return nullptr;
        const uint32_t p = w & (m_dataSize - 1);
        int32_t* slot = reinterpret_cast<int32_t*>(area() + p);
        if (m_dataSize - p >= need) {
            __atomic_store_n(slot, int32_t(need), __ATOMIC_RELAXED);
            return area() + p + 8;
        }
        // Not enough room before the end of the area: leave a wrap marker
        // and start again at offset 0.
        const uint32_t skipped = m_dataSize - p;
        __atomic_store_n(slot, -int32_t(skipped), __ATOMIC_RELAXED);
        fullBarrier();
        storeWrite(int32_t(w + skipped));
    }
}

void CSharedRing::commit(void* payload) noexcept
{
    if (payload == nullptr || m_region == nullptr)
        return;
    const int32_t length = __atomic_load_n(reinterpret_cast<int32_t*>(static_cast<unsigned char*>(payload) - 8), __ATOMIC_RELAXED);
    fullBarrier();
    storeWrite(int32_t(uint32_t(loadWrite()) + uint32_t(length)));
    fullBarrier();
}

const void* CSharedRing::peek(uint32_t* payloadBytes) noexcept
{
    if (m_region == nullptr)
        return nullptr;
    for (;;) {
        const uint32_t r = uint32_t(loadRead());
        const uint32_t w = uint32_t(loadWrite());
        if (r == w)
            return nullptr;
        const uint32_t used = w - r;
        if (used > m_dataSize || (used & 7) != 0 || (r & 7) != 0) {
            resynchronise();
            return nullptr;
        }
        fullBarrier();
        const uint32_t p = r & (m_dataSize - 1);
        const int32_t h = __atomic_load_n(reinterpret_cast<const int32_t*>(area() + p), __ATOMIC_RELAXED);
        if (h >= 0) {
            const uint32_t length = uint32_t(h);
            if (length < 8 || (length & 7) != 0 || length > m_dataSize - p || length > used) {
                resynchronise();
                return nullptr;
            }
            if (payloadBytes != nullptr)
                *payloadBytes = length - 8;
            return area() + p + 8;
        }
        // A wrap marker must reach exactly to the end of the area.
        const uint64_t skipped = uint64_t(-int64_t(h));
        if (skipped != uint64_t(m_dataSize - p) || skipped > used) {
            resynchronise();
            return nullptr;
        }
        storeRead(int32_t(r + uint32_t(skipped)));
    }
}

void CSharedRing::release() noexcept
{
    if (m_region == nullptr)
        return;
    fullBarrier();
    const uint32_t r = uint32_t(loadRead());
    const uint32_t w = uint32_t(loadWrite());
    if (r == w)
        return;
    const uint32_t p = r & (m_dataSize - 1);
    const int32_t h = __atomic_load_n(reinterpret_cast<const int32_t*>(area() + p), __ATOMIC_RELAXED);
    const uint32_t used = w - r;
    if (h < 8 || (h & 7) != 0 || uint32_t(h) > m_dataSize - p || uint32_t(h) > used) {
        resynchronise();
        return;
    }
    storeRead(int32_t(r + uint32_t(h)));
}

void CSharedRing::resynchronise() noexcept
{
    // Drop everything the ring holds and continue from the producer's position.
    ++m_corruptions;
    storeRead(loadWrite());
    if (!m_realTime)
        TLOG_WARN("Event ring '" << m_name << "' is corrupt; dropped its contents");
}

}  // namespace event
