"""Each of the suite's waits is shorter than the wait it is part of."""

from vornak_suite.core import waits


def check_waits(context):
    del context
    return waits.nesting_problems()
