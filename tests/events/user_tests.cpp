// Channels and the users of one machine: names that carry the user (channel 6
// excepted), a second consumer that is refused and leaves the first one's
// names alone, a name left by a crashed consumer, two users at once, and
// names another user holds, which must cost the consumer no processor time.
//
// The tests with a second user need root: they take a throwaway user id (one
// without an account, so nothing on the machine changes) in a forked child.
#include "events/EventChannel.h"
#include "events/Events.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace {

struct CUserTestEvent : event::CEventIdBase<CUserTestEvent> {
    int32_t value = 0;
};

template <uint32_t N>
struct Recorder : event::CEventHandler<CUserTestEvent, N> {
    std::vector<int32_t> seen;
    void handle(const CUserTestEvent& e) override { seen.push_back(e.value); }
};

/// A consumer channel fully open, and a record posted on it arrives.
void expectARecordPassesThrough(int channel, event::CEventChannel& consumer, int32_t value)
{
    ASSERT_TRUE(consumer.ring().isValid());
    ASSERT_TRUE(consumer.semaphore().isValid());
    Recorder<5> recorder;
    CUserTestEvent e;
    e.value = value;
    EXPECT_TRUE(event::postEvent(channel, e));
    event::CRingReader reader {&consumer.ring(), 5};
    EXPECT_EQ(event::dispatchNext(reader), event::kDispatched);
    EXPECT_EQ(recorder.seen, std::vector<int32_t> {value});
}

// Channel numbers of this test process's own (see channel_tests.cpp).
int privateChannel(int offset)
{
    return 200000 + (getpid() % 100000) * 10 + offset;
}

std::string shmPath(const std::string& name)
{
    return "/dev/shm" + event::CSharedRing::objectName(name);
}

std::string semaphorePath(const std::string& name)
{
    return "/dev/shm/sem." + name;
}

ino_t inodeOf(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

/// A user id without an account, for a child that acts as another user.
uid_t throwawayUid()
{
    for (uid_t uid = 61000 + uid_t(getpid() % 500);; ++uid)
        if (getpwuid(uid) == nullptr)
            return uid;
}

/// A child process running `body` (as `uid` when it is not the current
/// user), with a pipe to talk to it: it writes its findings as text, and
/// may wait for the parent's go-ahead with waitForParent().
class Child {
public:
    Child(uid_t uid, std::function<void(Child&)> body)
    {
        int toParent[2], toChild[2];
        if (pipe(toParent) != 0 || pipe(toChild) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            ::close(toParent[0]);
            ::close(toChild[1]);
            m_write = toParent[1];
            m_read = toChild[0];
            if (uid != geteuid() && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
                _exit(90);
            body(*this);
            _exit(0);  // no destructors: a crash-like end unless the body closed what it opened
        }
        ::close(toParent[1]);
        ::close(toChild[0]);
        m_read = toParent[0];
        m_write = toChild[1];
    }
    ~Child()
    {
        if (m_pid > 0)
            finish();
    }
    /// Child: tells the parent something (one line).
    void say(const std::string& text)
    {
        const std::string line = text + "\n";
        (void)!write(m_write, line.data(), line.size());
    }
    /// Parent: the next line the child said ("" when it ended).
    std::string hear()
    {
        std::string line;
        char c;
        while (read(m_read, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    /// Child: waits until the parent calls goOn().
    void waitForParent()
    {
        char c;
        (void)!read(m_read, &c, 1);
    }
    /// Parent: lets the child go on.
    void goOn() { (void)!write(m_write, "g", 1); }
    /// Parent: the child's exit status.
    int finish()
    {
        // Closing first ends a child that still waits for the go-ahead.
        ::close(m_write);
        ::close(m_read);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_read = -1, m_write = -1;
};

}  // namespace

TEST(UserChannels, NamesCarryTheUserButChannelSixDoesNot)
{
    const std::string uid = std::to_string(geteuid());
    EXPECT_EQ(event::CEventChannel::ringName(0), "_m_0." + uid);
    EXPECT_EQ(event::CEventChannel::semaphoreName(2), "_s_2." + uid);
    EXPECT_EQ(event::CEventChannel::ringName(9), "_m_9." + uid);
    // The calibration tool opens channel 6 by these names.
    EXPECT_EQ(event::CEventChannel::ringName(6), "_m_6");
    EXPECT_EQ(event::CEventChannel::semaphoreName(6), "_s_6");
    // How the controller names its instance ring.
    EXPECT_EQ(event::userScopedName("tapc_3cf7a8aa"), "tapc_3cf7a8aa." + uid);
}

TEST(UserChannels, ASecondConsumerIsRefusedAndLeavesTheFirstOnesNamesInPlace)
{
    const int channel = privateChannel(1);
    const std::string ring = event::CEventChannel::ringName(channel);
    const std::string semaphore = event::CEventChannel::semaphoreName(channel);
    auto* first = event::getChannel(channel, event::CEventChannel::kConsumer);
    ASSERT_TRUE(first->ring().isValid());
    ASSERT_TRUE(first->semaphore().isValid());
    const ino_t ringInode = inodeOf(shmPath(ring)), semaphoreInode = inodeOf(semaphorePath(semaphore));
    ASSERT_NE(ringInode, 0u);
    ASSERT_NE(semaphoreInode, 0u);

    // A second instance of the program: refused, and it ends as a program
    // ends, closing what it has.
    Child second(geteuid(), [&](Child& self) {
        event::CEventChannel channelOfItsOwn(channel, event::CEventChannel::kConsumer);
        const bool opened = channelOfItsOwn.open();
        self.say(std::to_string(opened) + " " + event::describe(channelOfItsOwn.problem()));
        channelOfItsOwn.close();
    });
    EXPECT_EQ(second.hear(), "0 is in use by another process of this user");
    EXPECT_EQ(second.finish(), 0);

    EXPECT_EQ(inodeOf(shmPath(ring)), ringInode);
    EXPECT_EQ(inodeOf(semaphorePath(semaphore)), semaphoreInode);
    // And the first one still hears its producers, woken by its semaphore.
    Recorder<5> recorder;
    CUserTestEvent e;
    e.value = 7;
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(event::postEvent(channel, e));
        event::getChannel(channel, event::CEventChannel::kProducer)->semaphore().signal();
    });
    event::CRingReader reader {&first->ring(), 5};
    EXPECT_EQ(event::waitAndDispatch(reader, first->semaphore(), 30000), event::kDispatched);
    producer.join();
    EXPECT_EQ(recorder.seen, std::vector<int32_t> {7});
    first->close();
    EXPECT_EQ(inodeOf(shmPath(ring)), 0u) << "the creator removes its names";
    EXPECT_EQ(inodeOf(semaphorePath(semaphore)), 0u);
}

TEST(UserChannels, ANameLeftByACrashedConsumerIsTakenOver)
{
    const int channel = privateChannel(2);
    Child crashed(geteuid(), [&](Child& self) {
        auto* consumer = event::getChannel(channel, event::CEventChannel::kConsumer);
        self.say(consumer->ring().isValid() ? "open" : "closed");
        // _exit: no destructor removes the names.
    });
    ASSERT_EQ(crashed.hear(), "open");
    ASSERT_EQ(crashed.finish(), 0);
    ASSERT_NE(inodeOf(shmPath(event::CEventChannel::ringName(channel))), 0u);

    // Records put there would never be read: a producer finds no consumer.
    event::CSharedRing producer;
    EXPECT_FALSE(producer.create(event::CEventChannel::ringName(channel), event::CEventChannel::kDataSize,
        event::CSharedRing::kProducer));
    EXPECT_EQ(producer.openProblem(), event::EOpenProblem::kNoConsumer);

    // The next consumer takes the name over and starts it afresh.
    auto* consumer = event::getChannel(channel, event::CEventChannel::kConsumer);
    expectARecordPassesThrough(channel, *consumer, 3);
    consumer->close();
}

TEST(UserChannels, TwoUsersHaveTheirOwnChannelsAndChannelSixStaysWithItsOwner)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user (a throwaway user id)";
    const uid_t other = throwawayUid();
    const int channel = privateChannel(3);
    // The other user's program holds its channel and channel 6.
    Child theirs(other, [&](Child& self) {
        event::CEventChannel mine(channel, event::CEventChannel::kConsumer), six(6, event::CEventChannel::kConsumer);
        mine.open();
        six.open();
        self.say(std::string(event::describe(mine.problem())) + ", " + event::describe(six.problem()));
        self.waitForParent();
        mine.close();
        six.close();
    });
    ASSERT_EQ(theirs.hear(), "is open, is open");
    const std::string theirRing = "/dev/shm/_m_" + std::to_string(channel) + "." + std::to_string(other);
    EXPECT_NE(inodeOf(theirRing), 0u);

    // This user's channel of the same number is its own, and works.
    auto* mine = event::getChannel(channel, event::CEventChannel::kConsumer);
    expectARecordPassesThrough(channel, *mine, 11);

    // Channel 6 keeps its name, so it belongs to whoever holds it: refused, and left alone.
    event::CEventChannel six(6, event::CEventChannel::kConsumer);
    EXPECT_FALSE(six.open());
    EXPECT_EQ(six.problem(), event::EOpenProblem::kOtherUser);
    six.close();
    struct stat status {};
    ASSERT_EQ(stat("/dev/shm/_m_6", &status), 0);
    EXPECT_EQ(status.st_uid, other);

    theirs.goOn();
    EXPECT_EQ(theirs.finish(), 0);
    EXPECT_EQ(inodeOf("/dev/shm/_m_6"), 0u) << "its owner removed it";
    EXPECT_EQ(inodeOf(theirRing), 0u);
    EXPECT_NE(inodeOf(shmPath(event::CEventChannel::ringName(channel))), 0u) << "ours is still there";
    mine->close();
}

TEST(UserChannels, NamesAnotherUserHoldsCostTheConsumerNoProcessorTime)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user (a throwaway user id)";
    const uid_t victim = throwawayUid();
    struct Case {
        const char* name;
        bool semaphore;  // else the ring
    } cases[] = {{"a semaphore", true}, {"a ring", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int channel = privateChannel(c.semaphore ? 4 : 5);
        // The victim's names, created by root beforehand (as any other user could).
        const std::string base = std::string(c.semaphore ? "/_s_" : "/_m_") + std::to_string(channel) + "." +
            std::to_string(victim);
        if (c.semaphore) {
            sem_t* hostile = sem_open(base.c_str(), O_CREAT, 0600, 1000);
            ASSERT_NE(hostile, SEM_FAILED);
            sem_close(hostile);
        } else {
            const int fd = shm_open(base.c_str(), O_CREAT | O_RDWR, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ftruncate(fd, event::CEventChannel::kDataSize + 8), 0);
            ::close(fd);
        }

        Child consumer(victim, [&](Child& self) {
            event::CEventChannel channelOfItsOwn(channel, event::CEventChannel::kConsumer);
            channelOfItsOwn.open();
            self.say(event::describe(channelOfItsOwn.problem()));
            auto cpuSeconds = [] {
                rusage usage {};
                getrusage(RUSAGE_SELF, &usage);
                return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
            };
            // The worker thread's loop, for 5 s.
            const double before = cpuSeconds();
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (std::chrono::steady_clock::now() < end)
                event::waitAndDispatch(channelOfItsOwn, 100);
            self.say(std::to_string(cpuSeconds() - before));
            // Records still arrive: by polling without the semaphore, or once
            // the ring is free again and the back-off has tried once more.
            self.waitForParent();
            CUserTestEvent e;
            e.value = 5;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            bool posted = false, received = false;
            while (!received && std::chrono::steady_clock::now() < deadline) {
                if (!posted && channelOfItsOwn.ring().isValid())
                    posted = event::postEvent(channel, e);
                // The channel's number is no transport with handlers: a
                // record arrives as one without a handler.
                received = event::waitAndDispatch(channelOfItsOwn, 100) == event::kNoHandler;
            }
            self.say(received ? "received" : "nothing");
            channelOfItsOwn.close();
        });
        EXPECT_EQ(consumer.hear(), "belongs to another user");
        const double cpu = std::atof(consumer.hear().c_str());
        EXPECT_LT(cpu, 0.25) << "seconds of processor time in 5 s";
        if (c.semaphore)
            sem_unlink(base.c_str());
        else
            shm_unlink(base.c_str());
        consumer.goOn();
        EXPECT_EQ(consumer.hear(), "received");
        EXPECT_EQ(consumer.finish(), 0);
    }
}
