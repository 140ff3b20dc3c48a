"""Stand-in for the application's message router.

Every instance shares one class-level state, so the package can build as many
routers as it likes and a test still sees every message in one place.
"""
import asyncio
import logging

_log = logging.getLogger("Router")


class Router:
    PROCESS_IDENTITY = "main"

    # Shared by all instances; cleared in place by reset() so that lists a
    # test holds on to stay the live ones.
    sentMessages = []
    handlerErrors = []  # (message, exception) of handlers that raised when called directly
    _handlers = []  # (messageType, handler) in registration order

    def getProcessIdentity(self):
        return self.PROCESS_IDENTITY

    def register(self, messageType, handler):
        Router._handlers.append((messageType, handler))

    def send(self, message):
        Router.sentMessages.append(message)
        messageType = type(message)
        # Snapshot: a handler may register further handlers while we deliver.
        targets = [h for t, h in Router._handlers if issubclass(messageType, t)]
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            loop = None
        for handler in targets:
            if loop is not None:
                # The sender must never run the receiver's code inline.
                loop.call_soon(handler, message)
                continue
            try:
                handler(message)
            except Exception as exc:  # a receiver's fault is not the sender's
                Router.handlerErrors.append((message, exc))
                _log.exception("Handler %r failed on %r", handler, message)

    @classmethod
    def reset(cls):
        Router.sentMessages.clear()
        Router.handlerErrors.clear()
        Router._handlers.clear()
        Router.PROCESS_IDENTITY = "main"

    @classmethod
    def messagesOfType(cls, messageType):
        return [m for m in Router.sentMessages if isinstance(m, messageType)]
