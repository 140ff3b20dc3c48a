"""Builds the links to a charging session's details from a configured pattern."""


class ChargeSessionUrlGenerator:
    PLACEHOLDERS = frozenset({
        "chargeBoxId",
        "connectorId",
        "transactionId",
        "sessionId",
        "idTag",
        "startTime",
        "stopTime",
    })
    SCHEMES = ("http://", "https://")

    @classmethod
    def _placeholdersValid(cls, pattern):
        depth = 0
        name = []
        for ch in pattern:
            if ch == "{":
                if depth:
                    return False  # nested
                depth = 1
                name = []
            elif ch == "}":
                if not depth or "".join(name) not in cls.PLACEHOLDERS:
                    return False
                depth = 0
            elif depth:
                name.append(ch)
        return depth == 0

    @staticmethod
    def _hostValid(rest):
        authority = rest
        for sep in "/?#":
            authority = authority.split(sep, 1)[0]
        hostPort = authority.rpartition("@")[2]
        if hostPort.startswith("["):  # IPv6 literal
            host, closed, after = hostPort[1:].partition("]")
            if not closed:
                return False
            colon, port = after[:1], after[1:]
            if after and colon != ":":
                return False
        else:
            host, colon, port = hostPort.partition(":")
        if colon and not (port.isascii() and port.isdigit()):
            return False
        return bool(host)

    @classmethod
    def validateUrlPattern(cls, pattern):
        if not isinstance(pattern, str):
            raise TypeError(f"URL pattern must be str, not {type(pattern).__name__}")
        scheme = next((s for s in cls.SCHEMES if pattern.startswith(s)), None)
        if scheme is None:
            return False
        if any(ch.isspace() for ch in pattern):
            return False
        return cls._hostValid(pattern[len(scheme):]) and cls._placeholdersValid(pattern)
