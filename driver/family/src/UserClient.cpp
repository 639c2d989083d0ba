/*
 * Provides a POSIX version of an IOKit-style user client and memory descriptor. externalMethod
 * looks up the method for an index, checks the caller's argument counts against it, then calls it
 * on its target object. A MemoryDescriptor keeps its own duplicate of a client's file descriptor.
 * Calls must run in order: withFileDescriptor, then prepare, which checks the file's size, then
 * map, which maps and locks it shared. Free releases the descriptor or the mapping.
 */
#include "tavro/family/UserClient.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro::family {

bool UserClient::initWithTask(const Task& owningTask, void*, std::uint32_t, const Dictionary*)
{
    if (!init())
        return false;
    task = owningTask;
    return true;
}

IOReturn UserClient::externalMethod(std::uint32_t index, MethodArguments& arguments)
{
    const ExternalMethod* method = getTargetAndMethodForIndex(index);
    if (method == nullptr || method->object == nullptr)
        return kIOReturnBadArgument;
    // Scalar inputs and structure size must match exactly; the caller may offer more scalar
    // outputs than the method writes, never fewer.
    if (arguments.scalarInputCount != method->scalarInputCount || arguments.structureInputSize != method->structureInputSize ||
        arguments.scalarOutputCount < method->scalarOutputCount)
        return kIOReturnBadArgument;
    return (method->object->*(method->function))(arguments);
}

MemoryDescriptor* MemoryDescriptor::withFileDescriptor(int fd, std::uint64_t address, std::uint32_t length, const Task&)
{
    if (fd < 0 || length == 0)
        return nullptr;
    // The duplicate stays open after the caller closes its own descriptor, and close-on-exec keeps
    // it out of child processes.
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return nullptr;
    auto* descriptor = new MemoryDescriptor;
    descriptor->fd = copy;
    descriptor->address = address;
    descriptor->length = length;
    return descriptor;
}

IOReturn MemoryDescriptor::prepare()
{
    struct stat status {};
    // The file must hold at least length bytes; a shorter file could fault when the mapping is
    // touched past its end.
    if (fstat(fd, &status) != 0 || status.st_size < off_t(length))
        return kIOReturnVMError;
    prepared = true;
    return kIOReturnSuccess;
}

IOReturn MemoryDescriptor::complete()
{
    prepared = false;
    return kIOReturnSuccess;
}

MemoryMap* MemoryDescriptor::map()
{
    if (!prepared)
        return nullptr;
    void* address = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED)
        return nullptr;
    // Keeps the buffer resident for the delivery path; without the right to lock, it still works.
    (void)mlock(address, length);
    auto* mapping = new MemoryMap;
    mapping->address = address;
    mapping->length = length;
    return mapping;
}

void MemoryDescriptor::free()
{
    if (fd >= 0)
        ::close(fd);
    // Setting -1 makes a repeated free skip close.
    fd = -1;
    Object::free();
}

void MemoryMap::free()
{
    if (address != nullptr) {
        munlock(address, length);
        munmap(address, length);
    }
    address = nullptr;
    Object::free();
}

}  // namespace tavro::family
