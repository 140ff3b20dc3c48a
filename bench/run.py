"""Cost of calling a method built by the support layer against the same method written in Python.

Both look a node up in a table held in an instance attribute and return its "ConfigValue"; the
ratio is native time / Python time, measured in one run (best of several repeats).
"""
import sys
import timeit

import _support_probe


class PythonProbe:
    def __init__(self, table):
        self._table = table

    def lookup(self, path):
        return self._table[path]["ConfigValue"]


def best(stmt, namespace, number=200_000, repeat=7):
    return min(timeit.repeat(stmt, globals=namespace, number=number, repeat=repeat)) / number


def main():
    table = {f"Section/Parameter{i}": {"Value": i, "ConfigValue": i} for i in range(200)}
    native = _support_probe.Probe(table)
    python = PythonProbe(table)
    ns = {"native": native, "python": python, "path": "Section/Parameter17"}
    native_ns = best("native.lookup(path)", ns)
    python_ns = best("python.lookup(path)", ns)
    ratio = native_ns / python_ns
    print(f"{'figure':<44} {'ratio':>7} {'target':>7}")
    print(f"{'support-layer method call / Python method':<44} {ratio:7.2f} {'<= 1.00':>7}"
          f"   ({native_ns * 1e9:.0f} ns vs {python_ns * 1e9:.0f} ns)")
    return 0 if ratio <= 1.0 else 1


if __name__ == "__main__":
    sys.exit(main())
