"""What the groups share: a case that is a check of its own, and the verdicts
on a run's status, output and diagnostic."""

import errno
from typing import Callable, NamedTuple

from .expected import diagnostic


class Case(NamedTuple):
    """A case that is a check of its own."""

    name: str
    check: Callable
    # What the case asks of the target, which a row may say cannot apply.
    feature: str = ""
    # It checks what this build made beside the program (run.group.Group's).
    this_build: bool = False


def own_check(context, case):
    return case.check(context)


def diagnostic_problems(context, stderr, error, failed_write, reason=None):
    """What is wrong with `stderr` as the report of write `failed_write`, in
    the words of the target's C library, or the row's where the platform
    hands the program no error number."""
    # The target C library's words for the error, where not this machine's.
    words = context.row.strerror.get(errno.errorcode.get(error)) if error else None
    expected = diagnostic(error, failed_write, reason or context.row.write_failure or words)
    return [] if stderr == expected else [f"standard error {stderr!r}, expected {expected!r}"]


def outcome_problems(outcome, stdout, status=0):
    problems = []
    if outcome.status != status:
        problems.append(f"exit status {outcome.status}, expected {status}")
    if stdout is not None and outcome.stdout != stdout:
        problems.append(f"standard output {outcome.stdout!r}, expected {stdout!r}")
    return problems
