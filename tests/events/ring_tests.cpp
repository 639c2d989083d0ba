// The shared ring: record sizes, wrap markers, capacity, corrupt input, and a
// two-thread stress run with sequence numbers.
#include "events/SharedRing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

using event::CSharedRing;

namespace {

// The process id keeps ring names of test processes running at the same time apart.
std::string uniqueName(const char* tag)
{
    return std::string("tavro_test_") + tag + "_" + std::to_string(getpid());
}


// Creates the consumer side in its constructor, because a producer's create fails until the
// consumer exists.
struct Consumer {
    explicit Consumer(const char* tag, uint32_t size = 4096) : name(uniqueName(tag))
    {
        EXPECT_TRUE(ring.create(name, size, CSharedRing::kConsumer));
    }
    std::string name;
    CSharedRing ring;
};

}  // namespace

TEST(SharedRing, RecordSizeIsHeaderPlusPayloadRoundedToEight)
{
    struct Case {
        uint32_t payload;
        uint32_t areaTaken;
    };
    // A record takes an 8-byte header plus the payload rounded up to 8: payload 9 gives 8 + 9 =
    // 17, rounded to 24; payload 0 takes only the header, 8.
    const Case cases[] = {{0, 8}, {1, 16}, {4, 16}, {8, 16}, {9, 24}, {20, 32}, {260, 272}};
    for (const Case& c : cases) {
        Consumer consumer("size");
        CSharedRing producer;
        ASSERT_TRUE(producer.create(consumer.name, 4096, CSharedRing::kProducer));
        auto* first = static_cast<unsigned char*>(producer.reserve(c.payload));
        ASSERT_NE(first, nullptr);
        producer.commit(first);
        auto* second = static_cast<unsigned char*>(producer.reserve(4));
        ASSERT_NE(second, nullptr);
        // The second reservation starts right after the first record, so the distance between the
        // two payload pointers is the area the first one took.
        EXPECT_EQ(uint32_t(second - first), c.areaTaken) << "payload " << c.payload;
        uint32_t payloadBytes = 0;
        EXPECT_NE(consumer.ring.peek(&payloadBytes), nullptr);
        // peek reports the rounded payload, not the requested one: payload 9 reads back as 24 - 8
        // = 16 bytes.
        EXPECT_EQ(payloadBytes, c.areaTaken - 8);
    }
}

TEST(SharedRing, CapacityOf4096SixteenByteRecordsAndReleaseFreesRoom)
{
    Consumer consumer("capacity", 65536);
    CSharedRing producer;
    ASSERT_TRUE(producer.create(consumer.name, 65536, CSharedRing::kProducer));
    // A 4-byte payload takes 16 bytes, so 65536 / 16 = 4096 records fill the area exactly and the
    // next reserve fails.
    for (int i = 0; i < 4096; ++i) {
        void* payload = producer.reserve(4);
        ASSERT_NE(payload, nullptr) << "record " << i;
        std::memcpy(payload, &i, 4);
        producer.commit(payload);
    }
    EXPECT_EQ(producer.reserve(4), nullptr);
    EXPECT_EQ(producer.reserve(4), nullptr);  // still full: nothing changed
    const void* oldest = consumer.ring.peek();
    ASSERT_NE(oldest, nullptr);
    EXPECT_EQ(*static_cast<const int*>(oldest), 0);
    consumer.ring.release();
    // Releasing one 16-byte record frees exactly the room this reservation needs, at the start of
    // the area.
    void* payload = producer.reserve(4);
    ASSERT_NE(payload, nullptr);
    const int last = 4096;
    std::memcpy(payload, &last, 4);
    producer.commit(payload);
    // Everything comes out in order, the 4097th record last (after a wrap).
    for (int i = 1; i <= 4096; ++i) {
        const void* record = consumer.ring.peek();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(*static_cast<const int*>(record), i);
        consumer.ring.release();
    }
    EXPECT_EQ(consumer.ring.peek(), nullptr);
}

TEST(SharedRing, RecordThatDoesNotFitBeforeTheEndWrapsToOffsetZero)
{
    Consumer consumer("wrap");
    CSharedRing producer;
    ASSERT_TRUE(producer.create(consumer.name, 4096, CSharedRing::kProducer));
    // Fill 4000 bytes and consume them, so that the next record starts at 4000.
    auto* first = static_cast<unsigned char*>(producer.reserve(4000 - 8));
    ASSERT_NE(first, nullptr);
    producer.commit(first);
    ASSERT_NE(consumer.ring.peek(), nullptr);
    consumer.ring.release();
    // 200 bytes need 208; only 96 remain before the end: wrap marker, offset 0.
    auto* second = static_cast<unsigned char*>(producer.reserve(200));
    ASSERT_NE(second, nullptr);
    // Both payloads sit 8 bytes past their record start, so equal pointers mean the second record
    // begins at area offset 0.
    EXPECT_EQ(second - 8, first - 8);  // area offset 0
    int32_t marker;
    std::memcpy(&marker, first - 8 + 4000, 4);
    EXPECT_EQ(marker, -96);
    // Copies the three letters and the terminating NUL.
    std::memcpy(second, "abc", 4);
    producer.commit(second);
    const void* record = consumer.ring.peek();
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(static_cast<const char*>(record), "abc");
    consumer.ring.release();
    EXPECT_EQ(consumer.ring.peek(), nullptr);
}

TEST(SharedRing, ProducerBeforeConsumerIsInvalidUntilTheConsumerExists)
{
    const std::string name = uniqueName("late");
    CSharedRing producer;
    EXPECT_FALSE(producer.create(name, 4096, CSharedRing::kProducer));
    EXPECT_FALSE(producer.isValid());
    EXPECT_EQ(producer.reserve(4), nullptr);
    CSharedRing consumer;
    ASSERT_TRUE(consumer.create(name, 4096, CSharedRing::kConsumer));
    EXPECT_TRUE(producer.create(name, 4096, CSharedRing::kProducer));
    // Closing the consumer that created the ring removes its name.
    consumer.close();
    // The creator removed the name: a new producer finds nothing.
    CSharedRing another;
    EXPECT_FALSE(another.create(name, 4096, CSharedRing::kProducer));
}

TEST(SharedRing, CorruptRingIsDroppedAndTheConsumerResynchronises)
{
    // Each case damages the ring the way a misbehaving writer could; the
    // consumer must neither read out of bounds nor loop, and must recover.
    struct Case {
        const char* what;
        int32_t length;      // written at the read position
        int32_t writeAdvance;
    };
    const Case cases[] = {
        {"length past the area", 1 << 30, 16},
        {"length not a multiple of 8", 12, 16},
        {"zero length", 0, 16},
        {"length past the write offset", 64, 16},
        {"wrap marker short of the end", -8, 16},
        {"wrap marker past the end", -8192, 16},
        {"most negative marker", INT32_MIN, 16},
        {"write offset beyond the area", 16, 8192},
        {"unaligned write offset", 16, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Consumer consumer("corrupt");
        CSharedRing producer;
        ASSERT_TRUE(producer.create(consumer.name, 4096, CSharedRing::kProducer));
        auto* payload = static_cast<unsigned char*>(producer.reserve(4));
        // The length field of the record just reserved at area offset 0; the write and read
        // offsets are the two int32 values before the area.
        int32_t* slot = reinterpret_cast<int32_t*>(payload - 8);
        int32_t* header = reinterpret_cast<int32_t*>(payload - 8 - 8);  // area offset 0
        *slot = c.length;
        // Moving the write offset without commit exposes the damaged record to the consumer.
        header[0] += c.writeAdvance;
        EXPECT_EQ(consumer.ring.peek(), nullptr);
        // Each case builds a fresh Consumer, so the count starts at zero and one bad record counts
        // once.
        EXPECT_EQ(consumer.ring.corruptionCount(), 1u);
        // A good record after the resynchronisation is read normally (the
        // producer continues from an aligned position after a realignment).
        header[0] &= ~7;
        header[1] = header[0];
        void* good = producer.reserve(4);
        ASSERT_NE(good, nullptr);
        std::memcpy(good, "ok!", 4);
        producer.commit(good);
        const void* record = consumer.ring.peek();
        ASSERT_NE(record, nullptr);
        EXPECT_STREQ(static_cast<const char*>(record), "ok!");
        consumer.ring.release();
    }
}

TEST(SharedRing, TwoThreadsPassSequenceNumbersThroughManyWraps)
{
    Consumer consumer("stress");
    CSharedRing producer;
    ASSERT_TRUE(producer.create(consumer.name, 4096, CSharedRing::kProducer));
    constexpr uint32_t kCount = 200000;
    std::thread writer([&] {
        for (uint32_t i = 0; i < kCount; ++i) {
            // Vary the size so that wrap markers fall everywhere.
            const uint32_t bytes = 4 + 4 * (i % 13);
            void* payload;
            // A full ring makes reserve return null; the writer yields until the reader releases
            // room.
            while ((payload = producer.reserve(bytes)) == nullptr)
                std::this_thread::yield();
            std::memcpy(payload, &i, 4);
            producer.commit(payload);
        }
    });
    uint32_t expected = 0;
    while (expected < kCount) {
        uint32_t payloadBytes = 0;
        const void* record = consumer.ring.peek(&payloadBytes);
        if (record == nullptr) {
            std::this_thread::yield();
            continue;
        }
        uint32_t value;
        std::memcpy(&value, record, 4);
        ASSERT_EQ(value, expected);
        // The payload reported is the requested size rounded up, so it is never less than what the
        // writer reserved for that sequence number.
        ASSERT_GE(payloadBytes, 4 + 4 * (value % 13));
        consumer.ring.release();
        ++expected;
    }
    writer.join();
    EXPECT_EQ(consumer.ring.peek(), nullptr);
    // Concurrent reserve, commit, peek and release never look like corruption to the consumer.
    EXPECT_EQ(consumer.ring.corruptionCount(), 0u);
}
