"""What an entry point may answer a hostile caller with: a result or a Python exception. A
SystemError is neither: it is a C++ error that crossed the boundary or a NULL returned without an
error set, a fault of the entry point, and it fails the test that meets it."""


def answer(call, *arguments):
    """`call(*arguments)`: its result, or the Python exception it raised; a SystemError is raised."""
    try:
        return call(*arguments)
    except SystemError:
        raise
    except Exception as error:
        return error


async def answer_awaited(call, *arguments):
    """`await call(*arguments)`, answered as `answer` answers a call."""
    try:
        return await call(*arguments)
    except SystemError:
        raise
    except Exception as error:
        return error
