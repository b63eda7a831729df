"""Whether the run was told to end, for every loop that would go on: a
signal's ending (run/endings.py) is raised in whatever the main thread runs
when it comes, and where that is a finalizer (an object's __del__, a
folder's cleanup) Python prints it as "Exception ignored" and goes on. The
run, no longer listening for signals, would then finish as if never told,
and end with status 0. Each loop that starts or waits for more raises it
again."""

import signal

# The number of the signal that ended the run, once one has.
TOLD = []


class Ended(BaseException):
    """The run was told to end by signal `number`: not an Exception, so that
    no handler of a case's takes it for a failure of its own."""

    def __init__(self, number):
        super().__init__(f"ended by {signal.Signals(number).name}")
        self.number = number


def told(number):
    """The run was told to end by signal `number`."""
    TOLD.append(number)
    return Ended(number)


def check():
    """Raises the ending again, should the run have gone on after it."""
    if TOLD:
        raise Ended(TOLD[0])
