# Runs inside gdb. Watches every entry into vornak's product routine in the
# built program: the operands it was entered with, how deep it was nested and
# what each entry handed back, read from the machine registers and the stack
# so that no debugging information is needed. Writes what it saw as JSON to
# the file named by PROBE_OUT.
#
# PROBE_MODE=run    run the program to its end, recording every call. The
#                   "m,n" pairs in PROBE_CALLS (separated by spaces) replace,
#                   in order, the operands of the driver's first calls, so
#                   any case reaches the routine the way the table's do and
#                   its product is printed; the remaining rows run as built.
#                   Natively the program's standard output goes to
#                   PROBE_STDOUT; an emulated program is reached through
#                   the gdb socket named by PROBE_REMOTE instead. A
#                   wrong program may recurse without end, so the run is
#                   cut short after PROBE_LIMIT entries. PROBE_PLACES says,
#                   as JSON, where the routine's two operands ("args") and
#                   its result ("result") live at its first instruction and
#                   on its return, as gdb expressions that can be read and
#                   assigned.
# PROBE_MODE=code   list the routine's machine instructions.
#
# The probe only sets breakpoints, reads registers and memory, and writes
# general registers or the stack. It never has gdb call a function in the
# program: such a call saves and restores the whole register state, which
# fails on some CPUs, and would not reach the routine the way the program
# does anyway.

import json
import os
import shlex

import gdb

ROUTINE = "mtimesn"


def int32(value):
    value = int(value) & 0xFFFFFFFF
    return value - (1 << 32) if value & 0x80000000 else value


def routine_symbols():
    """Every function symbol whose name carries the routine's, clones included."""
    listing = gdb.execute(f"info functions {ROUTINE}", to_string=True)
    names = []
    for line in listing.splitlines():
        line = line.strip()
        if ROUTINE in line and not line.startswith("All "):
            names.append(line)
    return names


class Recorder:
    """Groups the entries and returns by the driver's call they belong to."""

    def __init__(self, places, replacements):
        self.places = places
        self.replacements = list(replacements)
        self.calls = []
        self.active = []  # stack pointers of the entries not yet returned

    def enter(self):
        sp = int(gdb.parse_and_eval("$sp"))
        # An entry whose stack pointer lies at or below this one's has
        # returned: a nested entry always lies deeper in the stack.
        while self.active and self.active[-1] <= sp:
            self.active.pop()
        self.active.append(sp)
        depth = len(self.active)
        if depth == 1:
            if self.replacements:
                for place, value in zip(self.places["args"], self.replacements.pop(0)):
                    gdb.execute(f"set var {place} = {value}", to_string=True)
            self.calls.append({"entries": [], "returns": [], "result": None})
        # Read back, so a replacement that did not take shows up as such.
        m, n = (int32(gdb.parse_and_eval(place)) for place in self.places["args"])
        call = self.calls[-1]
        call["entries"].append({"m": m, "n": n, "depth": depth})
        ReturnWatch(gdb.newest_frame(), self, call, depth)


class ReturnWatch(gdb.FinishBreakpoint):
    def __init__(self, frame, recorder, call, depth):
        super().__init__(frame, internal=True)
        self.recorder = recorder
        self.call = call
        self.depth = depth

    def stop(self):
        result = int32(gdb.parse_and_eval(self.recorder.places["result"]))
        self.call["returns"].append(result)
        if self.depth == 1:
            self.call["result"] = result
        return False


def run(address, report):
    pairs = [tuple(int(x) for x in pair.split(","))
             for pair in os.environ.get("PROBE_CALLS", "").split()]
    limit = int(os.environ["PROBE_LIMIT"])
    recorder = Recorder(json.loads(os.environ["PROBE_PLACES"]), pairs)
    gdb.Breakpoint(f"*{address:#x}", internal=True)
    entries = 0
    # Each stop is an entry into the routine; handling it here, between
    # stops, keeps the breakpoint callbacks to plain reads.
    while gdb.selected_inferior().pid:
        gdb.execute("continue", to_string=True)
        if gdb.selected_inferior().pid and int(gdb.parse_and_eval("$pc")) == address:
            entries += 1
            if entries > limit:
                report["cut_short"] = limit
                break
            recorder.enter()
    else:
        report["exit_code"] = int(gdb.parse_and_eval("$_exitcode"))
    report["calls"] = recorder.calls


def main():
    mode = os.environ["PROBE_MODE"]
    for setting in ("pagination off", "confirm off", "may-call-functions off"):
        gdb.execute(f"set {setting}")
    report = {"symbols": routine_symbols()}
    if "PROBE_REMOTE" in os.environ:
        gdb.execute(f"target remote {os.environ['PROBE_REMOTE']}", to_string=True)
    else:
        stdout = os.environ.get("PROBE_STDOUT", os.devnull)
        gdb.execute(f"starti > {shlex.quote(stdout)}", to_string=True)
    # Only now, with the program loaded where it runs, is the address final.
    address = int(gdb.parse_and_eval(f"'(anonymous namespace)::{ROUTINE}'").address)
    if mode == "code":
        report["code"] = gdb.execute(f"disassemble {address:#x}", to_string=True)
    else:
        run(address, report)
    with open(os.environ["PROBE_OUT"], "w", encoding="utf-8") as out:
        json.dump(report, out)


try:
    main()
except Exception as error:  # any failure must reach the test, not vanish in gdb
    with open(os.environ["PROBE_OUT"], "w", encoding="utf-8") as out:
        json.dump({"error": f"{type(error).__name__}: {error}"}, out)
gdb.execute("kill", to_string=True) if gdb.selected_inferior().pid else None
