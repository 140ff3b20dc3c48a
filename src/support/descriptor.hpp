// An open file descriptor owned by a scope: closed when the scope is left, by an error too.
#pragma once

#include <unistd.h>

namespace support {

struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int opened) : fd(opened) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // Hands the descriptor over to the caller, who closes it.
    int release() {
        const int value = fd;
        fd = -1;
        return value;
    }
};

}  // namespace support
