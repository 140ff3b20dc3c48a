// Work done with the thread state released, so that other Python threads run while a system call
// blocks: the one way the package gives up the thread state.
#pragma once

#include <cerrno>

#include "support/python.hpp"

namespace support {

// Runs `work()` with the thread state released and returns its result. `work` touches no Python
// object. The state is taken back before anything leaves: the result, or an exception `work`
// throws (std::bad_alloc of a buffer that grows, ...), which then reaches the error boundary with
// the state held and becomes its Python exception there. errno stays as `work` left it, for the
// error raised afterwards.
template <class Work>
decltype(auto) withThreadStateReleased(Work&& work) {
    class Released {
    public:
        Released() : state_(PyEval_SaveThread()) {}
        ~Released() {
            const int error = errno;
            PyEval_RestoreThread(state_);
            errno = error;
        }
        Released(const Released&) = delete;
        Released& operator=(const Released&) = delete;

    private:
        PyThreadState* state_;
    } released;
    return work();
}

}  // namespace support
