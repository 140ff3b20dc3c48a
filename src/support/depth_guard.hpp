// The depth guards of native walks over documents: the interpreter's recursion check, entered for
// every level a walk goes down.
#pragma once

#include "support/python.hpp"
#include "support/stack.hpp"

namespace support {

// Enters the interpreter's recursion check for the life of the guard, so that a walk over a
// self-containing or very deep document raises RecursionError where Python code would, instead of
// overflowing the C stack.
class DepthGuard {
public:
    explicit DepthGuard(const char* where) {
        if (enterRecursiveCall(where)) throwPythonError();
    }
    ~DepthGuard() { Py_LeaveRecursiveCall(); }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

// The same check for a walk done in a loop: entered once per level as the walk goes down, and left
// for every level entered when the walk ends.
class DepthLevels {
public:
    DepthLevels() = default;
    ~DepthLevels() {
        while (levels_-- > 0) Py_LeaveRecursiveCall();
    }
    DepthLevels(const DepthLevels&) = delete;
    DepthLevels& operator=(const DepthLevels&) = delete;

    void enter(const char* where) {
        if (enterRecursiveCall(where)) throwPythonError();
        ++levels_;
    }

private:
    int levels_ = 0;
};

}  // namespace support
