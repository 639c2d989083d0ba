#pragma once
// A named region of POSIX shared memory holding a single-producer,
// single-consumer ring of variable-length records.
//
// Region layout (little-endian, the same in every process):
//   offset 0  int32  write offset: bytes ever committed (wraps modulo 2^32)
//   offset 4  int32  read offset: bytes ever released
//   offset 8  record area of `dataSize` bytes (a power of two, multiple of 4096)
// A record starts at a multiple of 8: int32 length in bytes (8-byte header
// included, a multiple of 8), 4 reserved bytes, then the payload. A negative
// length is a wrap marker: the rest of the area is unused, the next record
// starts at area offset 0, and the value is minus the bytes skipped.
//
// Threading: one producer thread (reserve/commit) and one consumer thread
// (peek/release); the two offsets are the only shared state, each written by
// one side, with full barriers between touching a record and moving an offset.
// reserve/commit/peek/release allocate nothing and make no system call.
//
// A ring written by another process is untrusted: the consumer checks every
// length and marker against the area, and a ring whose offsets or records do
// not make sense is treated as corrupt: what it holds is dropped (the read
// offset jumps to the write offset) and one WARN line reports it.

#include <cstdint>
#include <string>

namespace event {

/// Why a ring could not be created or opened.
enum class EOpenProblem : int {
    kNone = 0,
    kNoConsumer,          ///< producer: no live consumer has created the ring (yet)
    kOtherUser,           ///< the name belongs to another user: left alone
    kInUse,               ///< consumer: a live consumer of this user holds the ring
    kFailed,              ///< no room, a bad size or name, or another system error
};

/// A short text for log lines ("belongs to another user").
const char* describe(EOpenProblem problem) noexcept;

class CSharedRing {
public:
    enum ERole : int { kConsumer = 0, kProducer = 1 };

    CSharedRing() = default;
    ~CSharedRing();
    CSharedRing(const CSharedRing&) = delete;
    CSharedRing& operator=(const CSharedRing&) = delete;

    /// Role kConsumer creates the region (mode 0600), sizes it, maps it, locks
    /// it in memory and zeroes both offsets. Role kProducer opens the existing
    /// region and maps it. Returns isValid(); openProblem() says why not.
    ///
    /// The consumer holds an exclusive lock (flock) on the region for as long
    /// as it has it open: that lock is what tells a live consumer from a name
    /// left behind by one that crashed. A consumer that finds the lock held
    /// (a second instance of the same program) gets kInUse and touches
    /// nothing; one that finds a stale region takes it over and starts it
    /// afresh. A producer whose region has no live consumer gets kNoConsumer,
    /// as when the name does not exist. A name that belongs to another user is
    /// never used, whatever its permissions.
    bool create(const std::string& name, uint32_t dataSize, ERole role);
    /// Mapped, descriptor open, data size a multiple of 4096, offsets multiples of 8.
    bool isValid() const noexcept;
    /// Unmaps and closes; only the creator (the consumer that held the lock)
    /// removes the shared-memory name.
    void close();
    /// Why the last create() did not give a valid ring (kNone when it did).
    EOpenProblem openProblem() const noexcept { return m_problem; }

    /// Reserves a record for `payloadBytes` and returns the payload address,
    /// or nullptr when the ring has no room (or is not valid). Producer side.
    void* reserve(uint32_t payloadBytes) noexcept;
    /// Publishes the record reserved at `payload`. Producer side.
    void commit(void* payload) noexcept;
    /// The payload of the oldest unreleased record, or nullptr. Consumer side.
    /// `payloadBytes`, when given, receives the payload's size in bytes.
    const void* peek(uint32_t* payloadBytes = nullptr) noexcept;
    /// Releases the record that peek returned. Consumer side.
    void release() noexcept;

    uint32_t dataSize() const noexcept { return m_dataSize; }
    const std::string& name() const noexcept { return m_name; }
    bool isCreator() const noexcept { return m_creator; }
    /// A real-time consumer only counts corrupt rings; it never logs.
    void setRealTimeConsumer(bool realTime) noexcept { m_realTime = realTime; }
    /// How often the consumer found the ring corrupt and resynchronised.
    uint32_t corruptionCount() const noexcept { return m_corruptions; }

    /// The shared-memory object's name: `name` with "/" put in front when it
    /// does not start with one.
    static std::string objectName(const std::string& name);

private:
    int32_t loadWrite() const noexcept;
    int32_t loadRead() const noexcept;
    void storeWrite(int32_t value) noexcept;
    void storeRead(int32_t value) noexcept;
    int32_t* header() const noexcept { return static_cast<int32_t*>(m_region); }
    unsigned char* area() const noexcept { return static_cast<unsigned char*>(m_region) + 8; }
    void resynchronise() noexcept;

    uint32_t m_dataSize = 0;
    int m_fd = -1;
    void* m_region = nullptr;
    bool m_creator = false;
    bool m_realTime = false;
    EOpenProblem m_problem = EOpenProblem::kNone;
    uint32_t m_corruptions = 0;
    std::string m_name;
};

}  // namespace event
