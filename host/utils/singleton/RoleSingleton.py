"""Metaclass that keeps one object per class and role."""

# (class, role) -> the object built for it
_instances = {}


def _reset():
    _instances.clear()


class RoleSingleton(type):
    def __call__(cls, *args, **kwargs):
        if "role" in kwargs:
            role = kwargs["role"]
        elif args:
            role = args[0]
        else:
            role = None
        key = (cls, role)
        try:
            return _instances[key]
        except KeyError:
            pass
        # Stored only once the constructor has returned: a failed build leaves
        # nothing behind and the next call tries again.
        obj = super().__call__(*args, **kwargs)
        _instances[key] = obj
        return obj

    reset = staticmethod(_reset)
