// User clients and shared memory of the audio-family layer: the connection a
// client process opens to a service (one per connection), its task, its
// notification port and the memory it shares with the daemon.
//
// Threading: loop thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "tavro/family/AudioFamily.h"

namespace tavro::family {

// The client process of a connection, as its socket's peer credentials name it.
struct Task {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Arguments of one external method call, as the transport decoded them.
struct MethodArguments {
    const std::uint32_t* scalarInput = nullptr;
    std::uint32_t scalarInputCount = 0;
    const void* structureInput = nullptr;
    std::uint32_t structureInputSize = 0;
    std::uint32_t* scalarOutput = nullptr;
    std::uint32_t scalarOutputCount = 0;
    int descriptor = -1;  // a memfd handed over with the call, owned by the transport
};

class UserClient;
struct ExternalMethod {
    using Function = IOReturn (UserClient::*)(MethodArguments& arguments);
    UserClient* object;
    Function function;
    std::uint32_t scalarInputCount;
    std::uint32_t structureInputSize;
    std::uint32_t scalarOutputCount;
};

class UserClient : public Service {
public:
    virtual bool initWithTask(const Task& owningTask, void* securityID, std::uint32_t type, const Dictionary* properties);
    virtual bool willTerminate(Service* provider) { return true; }
    virtual bool didTerminate(Service* provider, bool& defer) { return true; }
    virtual bool terminate()
    {
        inactive = true;
        return true;
    }
    virtual bool finalize() { return true; }
    virtual IOReturn clientClose() { return kIOReturnSuccess; }
    virtual IOReturn clientDied() { return clientClose(); }
    // port: a connected SOCK_SEQPACKET descriptor; ownership passes to the user client on success.
    virtual IOReturn registerNotificationPort(int port, std::uint32_t type, std::uint32_t reference) { return kIOReturnUnsupported; }
    virtual const ExternalMethod* getTargetAndMethodForIndex(std::uint32_t index) { return nullptr; }

    // Dispatch of one call; the shapes were checked by the transport.
    IOReturn externalMethod(std::uint32_t index, MethodArguments& arguments);
    bool isInactive() const { return inactive; }
    const Task& getTask() const { return task; }

private:
    Task task;
    bool inactive = false;
};

// A range of a client's memory: a sealed memfd of the client, checked by the
// transport. prepare() checks the size, map() maps it shared and locks it.
class MemoryMap;
class MemoryDescriptor : public Object {
public:
    // Duplicates the descriptor; nullptr when that fails.
    static MemoryDescriptor* withFileDescriptor(int fd, std::uint64_t address, std::uint32_t length, const Task& task);
    IOReturn prepare();
    IOReturn complete();
    MemoryMap* map();
    std::uint32_t getLength() const { return length; }
    void free() override;

private:
    int fd = -1;
    std::uint64_t address = 0;
    std::uint32_t length = 0;
    bool prepared = false;
};

class MemoryMap : public Object {
public:
    void* getAddress() const { return address; }
    std::uint32_t getLength() const { return length; }
    void free() override;

private:
    friend class MemoryDescriptor;
    void* address = nullptr;
    std::uint32_t length = 0;
};

}  // namespace tavro::family
