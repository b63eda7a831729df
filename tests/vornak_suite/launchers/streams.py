"""The kinds of stream a case can hand the program as its standard input,
output or error, one row each (`Kind`): how each way of starting programs
makes it ("here", for every launcher that starts a process on this machine;
"board", through ssh), or why it cannot, which makes a case that asks for
it not applicable there. A name that is no row is an error, never a
fallback.
"""

import errno
import os
import resource
import subprocess
from typing import Callable, NamedTuple, Optional


class Stream(NamedTuple):
    """One descriptor as made here: what the child is handed for it, what
    the child does to it after the hand-over and before the program starts,
    and, after the run, what reached it (None where the test reads nothing)."""

    handed: object
    in_child: Optional[Callable[[], None]] = None
    collect: Callable[[object], Optional[bytes]] = lambda captured: None


class Shell(NamedTuple):
    """The board's shell makes it: a redirection for each descriptor, and a
    file-size limit where the kind is one."""

    redirections: tuple
    limit: Optional[int] = None


class Helper(NamedTuple):
    """vornak-start makes it on the board, given this option and the descriptor."""

    option: str


class Session(NamedTuple):
    """ssh's own stream is it: a pipe, or with -tt a terminal."""


class Kind(NamedTuple):
    descriptors: str
    error: Optional[int]
    captured: bool
    meaning: str
    here: object  # make(descriptor, scratch), or why it cannot be made here
    board: object  # Shell, Helper or Session, or why a board cannot make it


class UnknownStream(ValueError):
    pass


def _file_bytes(path):
    with open(path, "rb") as written:
        return written.read()


def _null(descriptor, scratch):
    del descriptor, scratch
    return Stream(subprocess.DEVNULL)


def _pipe(descriptor, scratch):
    del descriptor, scratch
    return Stream(subprocess.PIPE, collect=lambda captured: captured)


def _full_pipe(descriptor, scratch):
    del descriptor
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    try:
        while True:
            os.write(write_end, b"7 6\n" * 1024)
    except BlockingIOError:
        pass
    os.close(write_end)
    scratch.files.callback(os.close, read_end)
    return Stream(read_end)


def _full_nonblocking_pipe(descriptor, scratch):
    """A pipe whose reader is still there but reads nothing, filled to the last
    byte, its writing end made non-blocking: a write finds no room at once."""
    del descriptor
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    for chunk in (b"7" * 4096, b"7"):
        try:
            while True:
                os.write(write_end, chunk)
        except BlockingIOError:
            pass
    scratch.files.callback(os.close, read_end)
    scratch.files.callback(os.close, write_end)
    return Stream(write_end)


def _file(descriptor, scratch, limit=None):
    path = os.path.join(scratch.directory, f"descriptor{descriptor}")
    out = scratch.files.enter_context(open(path, "wb"))

    def no_room():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    return Stream(out, no_room if limit is not None else None, lambda _: _file_bytes(path))


def _no_room(descriptor, scratch):
    return _file(descriptor, scratch, limit=0)


def _close_once(descriptor):
    """Closes `descriptor` at its first call and does nothing after, so that
    a number the system has handed out again is never closed by mistake."""
    still_open = [True]

    def close():
        if still_open[0]:
            still_open[0] = False
            os.close(descriptor)

    return close


def _terminal(descriptor, scratch, hung_up=False):
    """A terminal's follower side; its leader is drained after the run, or,
    for a terminal that has hung up, closed before it."""
    del descriptor
    # Here, not at each start of a group: a terminal is a few cases' alone.
    import pty

    leader, follower = pty.openpty()
    close_follower, close_leader = _close_once(follower), _close_once(leader)
    scratch.files.callback(close_follower)
    scratch.files.callback(close_leader)
    if hung_up:
        close_leader()
        return Stream(follower)

    def drain(_):
        # The leader reads to its end only once no follower is left open.
        close_follower()
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:
                break
            if not chunk:
                break
        return None

    return Stream(follower, collect=drain)


def _hung_up_terminal(descriptor, scratch):
    return _terminal(descriptor, scratch, hung_up=True)


def _closed(descriptor, scratch):
    del scratch
    return Stream(subprocess.DEVNULL, lambda: os.close(descriptor))


def _read_only(descriptor, scratch):
    del scratch

    def reopen():
        opened = os.open(os.devnull, os.O_RDONLY)
        os.dup2(opened, descriptor)
        os.close(opened)

    return Stream(subprocess.DEVNULL, reopen)


def _device_full(descriptor, scratch):
    del descriptor
    return Stream(scratch.files.enter_context(open("/dev/full", "wb")))


def _broken_pipe(descriptor, scratch):
    del descriptor
    read_end, write_end = os.pipe()
    os.close(read_end)
    scratch.files.callback(os.close, write_end)
    return Stream(write_end)


def _gone_socket(descriptor, scratch):
    """One end of a stream socket, its peer closed: a connection a service
    manager hands the program after the client has hung up."""
    del descriptor
    import socket  # as pty, above

    mine, peer = socket.socketpair()
    peer.close()
    scratch.files.callback(mine.close)
    return Stream(mine.fileno())


def _as_stdout(descriptor, scratch):
    del descriptor, scratch
    return Stream(subprocess.STDOUT)


KINDS = {
    "null": Kind(
        "012",
        None,
        False,
        "/dev/null",
        _null,
        Shell(("0</dev/null", "1>/dev/null", "2>/dev/null")),
    ),
    "pipe": Kind(
        "012",
        None,
        True,
        "a pipe the test reads (for input: empty, at its end)",
        _pipe,
        Session(),
    ),
    "full pipe": Kind(
        "0", None, False, "a pipe full of data, its writer gone", _full_pipe, Helper("-f")
    ),
    "file": Kind(
        "12", None, True, "a regular file", _file, Shell((None, "1>descriptor1", "2>descriptor2"))
    ),
    "terminal": Kind("12", None, False, "a terminal, drained by the test", _terminal, Session()),
    "closed": Kind(
        "012", errno.EBADF, False, "no descriptor at all", _closed, Shell(("0<&-", "1>&-", "2>&-"))
    ),
    "read-only": Kind(
        "12",
        errno.EBADF,
        False,
        "/dev/null open for reading only",
        _read_only,
        Shell((None, "1</dev/null", "2</dev/null")),
    ),
    "/dev/full": Kind(
        "12",
        errno.ENOSPC,
        False,
        "a device that is always full",
        _device_full,
        Shell((None, "1>/dev/full", "2>/dev/full")),
    ),
    "no room": Kind(
        "12",
        errno.EFBIG,
        True,
        "a file under a size limit of 0 bytes",
        _no_room,
        Shell((None, "1>descriptor1", "2>descriptor2"), limit=0),
    ),
    "broken pipe": Kind(
        "12", errno.EPIPE, False, "a pipe whose reader is gone", _broken_pipe, Helper("-p")
    ),
    "full non-blocking pipe": Kind(
        "12",
        errno.EAGAIN,
        False,
        "a pipe with no room left, its writing end non-blocking",
        _full_nonblocking_pipe,
        Helper("-n"),
    ),
    "hung-up terminal": Kind(
        "12",
        errno.EIO,
        False,
        "a terminal whose other side is gone",
        _hung_up_terminal,
        Helper("-t"),
    ),
    "socket with no peer": Kind(
        "12",
        errno.EPIPE,
        False,
        "a stream socket whose peer is gone",
        _gone_socket,
        Helper("-s"),
    ),
    "standard output": Kind(
        "2", None, True, "wherever standard output goes", _as_stdout, Shell((None, None, "2>&1"))
    ),
}

NAMES = ("standard input", "standard output", "standard error")


def kind(name, descriptor):
    """The row for `name` as descriptor `descriptor`, or a loud refusal."""
    found = KINDS.get(name)
    if found is None:
        raise UnknownStream(
            f"{NAMES[descriptor]}: no stream kind {name!r}; the kinds are "
            + ", ".join(repr(known) for known in KINDS)
        )
    if str(descriptor) not in found.descriptors:
        raise UnknownStream(f"{NAMES[descriptor]} cannot be {name!r} ({found.meaning})")
    return found


def unmade(name, descriptor, way):
    """Why `way` cannot make kind `name` as descriptor `descriptor`, or None."""
    how = getattr(kind(name, descriptor), way)
    return f"{NAMES[descriptor]}: {name}: {how}" if isinstance(how, str) else None


def make(name, descriptor, scratch):
    """The kind made on this machine."""
    how = kind(name, descriptor).here
    if isinstance(how, str):
        raise UnknownStream(f"{NAMES[descriptor]}: {name} cannot be made here: {how}")
    return how(descriptor, scratch)
