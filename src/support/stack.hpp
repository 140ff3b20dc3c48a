// The recursion check of native code: the interpreter's own, and a check of the C stack left.
//
// From CPython 3.12 on the interpreter limits C recursion by a count of levels that assumes small
// frames; a call loop through native functions (a hook or a router bound to an entry point that
// calls it again) takes more stack per level and overflowed an 8 MiB main-thread stack on 3.13
// before the count was reached. Every native call and every level of a native walk therefore also
// checks that a reserve of the thread's stack is left, and raises RecursionError when it is not.
#pragma once

#include <pthread.h>

#include <cstddef>

#include "support/python.hpp"

namespace support {

namespace detail {

// The lowest stack address a native call may start at on this thread (the stack grows down), or
// NULL when the thread's stack is unknown.
inline char* computeStackFloor() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return nullptr;
    void* low = nullptr;
    size_t size = 0;
    const int failed = pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    if (failed != 0 || low == nullptr || size == 0) return nullptr;
    // A quarter of the stack, at most 256 KiB, stays for the code that runs between two checks and
    // for raising the error.
    const size_t reserve = size / 4 < 256 * 1024 ? size / 4 : 256 * 1024;
    return static_cast<char*>(low) + reserve;
}

// The floor of this thread, found at its first check; a thread whose stack is unknown gets a floor
// below every address. Initial-exec TLS with a constant initialiser makes the read one load, where
// a dynamically initialised thread_local calls its wrapper at every check (bench figure 1,
// getValue).
inline bool stackExhausted() {
    static thread_local char* floor __attribute__((tls_model("initial-exec"))) = nullptr;
    if (__builtin_expect(floor == nullptr, 0)) {
        char* found = computeStackFloor();
        floor = found != nullptr ? found : reinterpret_cast<char*>(1);
    }
    return static_cast<char*>(__builtin_frame_address(0)) < floor;
}

}  // namespace detail

// Py_EnterRecursiveCall(where), raising RecursionError also when the thread's stack runs short.
// Returns 0 when the call may go on (leave it with Py_LeaveRecursiveCall), -1 with the error set.
inline int enterRecursiveCall(const char* where) {
    if (detail::stackExhausted()) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        return -1;
    }
    return Py_EnterRecursiveCall(where);
}

}  // namespace support
