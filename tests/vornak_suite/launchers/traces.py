"""System-call traces: how strace is run, and the program's writes and reads
of standard input read back from its log, wherever the program ran."""

import re

# Every thread is traced: an emulator may run some of its own. It makes
# writes of none, and reads only from descriptors of its own.
STRACE = ("strace", "-f", "-qq")


def options(trace, log):
    """strace's options (after its name) for `trace`, writing to `log`."""
    words = [*STRACE[1:], "-e", f"trace=read,{trace.calls}", "-o", log]
    if trace.fail_write:
        words[-2:-2] = ["-e", f"inject={trace.calls}:error=ENOSPC:when={trace.fail_write}"]
    return words


# A C library may hand a numeral to the kernel with write or with writev;
# either way it must leave in one call, so each call is counted by the bytes
# it hands over.
WRITE_CALL = re.compile(r"^(?:(\d+) +)?(write|writev)\((\d+), (.*)\) += (-?\d+|\?)")
WRITE_SIZE = re.compile(r", (\d+)$")
WRITEV_SIZE = re.compile(r"iov_len=(\d+)")
READ_CALL = re.compile(r"^(?:(\d+) +)?read\(0,")


# A call that another thread's call interrupts is split over two lines.
UNFINISHED = re.compile(r"^(\d+) +(.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^(\d+) +<\.\.\. \w+ resumed>(.*)$")


def strace_lines(log):
    """The lines of an strace log, each call on one line."""
    pending = {}
    for line in log:
        line = line.rstrip("\n")
        unfinished, resumed = UNFINISHED.match(line), RESUMED.match(line)
        if unfinished:
            pending[unfinished[1]] = unfinished[2]
        elif resumed and resumed[1] in pending:
            yield f"{resumed[1]} {pending.pop(resumed[1])}{resumed[2]}"
        else:
            yield line


def strace_calls(log_path, programs=lambda thread, descriptor: True):
    """The writes in an strace log, as (descriptor, bytes handed over, line),
    and the number of reads of standard input: those for which
    `programs(thread, descriptor)` says the program made them (the thread is
    strace's number for it, or None)."""
    writes, reads = [], 0
    with open(log_path, encoding="utf-8", errors="replace") as log:
        for line in strace_lines(log):
            call = WRITE_CALL.match(line)
            if call and programs(call[1], int(call[3])):
                if call[2] == "write":
                    size = int(WRITE_SIZE.search(call[4])[1])
                else:
                    size = sum(int(length) for length in WRITEV_SIZE.findall(call[4]))
                writes.append((int(call[3]), size, line.strip()))
            else:
                read = READ_CALL.match(line)
                if read and programs(read[1], 0):
                    reads += 1
    return writes, reads
