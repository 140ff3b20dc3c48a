"""Cost of calling a method built by the support layer against the same method written in Python.

Both look a node up in a table held in an instance attribute and return its "ConfigValue".
"""
import timeit

import _support_probe


class PythonProbe:
    def __init__(self, table):
        self._table = table

    def lookup(self, path):
        return self._table[path]["ConfigValue"]


def ratio():
    table = {f"Section/Parameter{i}": {"Value": i, "ConfigValue": i} for i in range(200)}
    ns = {"native": _support_probe.Probe(table), "python": PythonProbe(table), "path": "Section/Parameter17"}
    native = min(timeit.repeat("native.lookup(path)", globals=ns, number=200_000, repeat=7)) / 200_000
    python = min(timeit.repeat("python.lookup(path)", globals=ns, number=200_000, repeat=7)) / 200_000
    return native / python, f"{native * 1e9:.0f} ns vs {python * 1e9:.0f} ns"
