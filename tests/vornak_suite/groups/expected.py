"""What vornak must write, derived once from its case table."""

import os
from typing import NamedTuple

from vornak_suite.probe.contract import TABLE


def field(value):
    """One line: the value right-justified in 11 characters, then a line feed."""
    return f"{value:>11}\n".encode()


def levels(m, n):
    """How deep the routine goes for (m, n): only operands both at least 2
    recurse, one level per unit of n."""
    return n if m >= 2 and n >= 2 else 1


class Call(NamedTuple):
    """One call of the driver's as the probe sees it."""

    m: int
    n: int
    product: int
    depth: int


CALLS = [Call(m, n, m * n, levels(m, n)) for m, n in TABLE]
EXPECTED = b"".join(field(call.product) for call in CALLS)

# The writes a complete run makes, in order: each numeral, then its line end.
WRITES = [chunk for call in CALLS for chunk in (field(call.product)[:-1], b"\n")]


def write_index(offset):
    """1-based number of the write that carries byte `offset` of the output."""
    end = 0
    for number, chunk in enumerate(WRITES, start=1):
        end += len(chunk)
        if offset < end:
            return number
    raise ValueError(offset)


def diagnostic(error, failed_write, reason=None):
    """The exact report of write `failed_write` (1-based) failing with
    `error`, described as `reason` where the system's words differ from
    this one's."""
    row = (failed_write + 1) // 2
    part = "numeral" if failed_write % 2 else "line end"
    return (
        f"\nraised write error ({reason or os.strerror(error)}) : standard output, "
        f"row {row} of {len(TABLE)}, {part}\n"
    ).encode()
