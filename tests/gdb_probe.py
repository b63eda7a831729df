# Runs inside gdb: records every entry into vornak's product routine and
# every return from it, for each run the suite asks for (PROBE_MODE=run), or
# lists the machine code of functions from the file (PROBE_MODE=code). Its
# inputs and its report are probe_contract.py's; how it proves the routine,
# and what it never does, is the map's "How the routine is proved"
# (tests/README.md).

import json
import os
import re
import shlex
import socket
import subprocess
import sys

import gdb

# gdb runs this file as a script: its neighbours are not on the path.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import probe_contract  # noqa: E402

# The inputs read so far. They are all read before anything else is done,
# so that a read the suite's side does not match fails at once, naming it.
READ = set()


def given(name):
    """Input `name`, which the suite must have handed."""
    if name not in os.environ:
        raise gdb.GdbError(f"the suite handed no {name}")
    READ.add(name)
    return os.environ[name]


def unread():
    """The PROBE_* inputs handed that the probe never reads."""
    return sorted(name for name in os.environ if name.startswith("PROBE_") and name not in READ)


ROUTINE = given("PROBE_ROUTINE")


def int32(value):
    value = int(value) & 0xFFFFFFFF
    return value - (1 << 32) if value & 0x80000000 else value


def read(expression):
    try:
        return int(gdb.parse_and_eval(expression))
    except gdb.error as error:
        # A place that names no register of this processor reads as void.
        raise gdb.error(f"cannot read {expression}: {error}") from None


def routine_symbols():
    """Every function symbol whose name carries the routine's, clones included."""
    listing = gdb.execute(f"info functions {ROUTINE}", to_string=True)
    names = []
    for line in listing.splitlines():
        line = line.strip()
        if ROUTINE in line and not line.startswith("All "):
            names.append(line)
    return names


class Watch(gdb.Breakpoint):
    """A plain breakpoint whose hits `seen` handles where it is hit: it
    answers whether the program must come to rest for the probe's loop, or
    may go on at once. gdb then resumes it without presenting a stop: no
    command returns, no stop is printed, and no packet asks a stub what
    threads it has, at each of the hundreds of hits a run makes."""

    def __init__(self, address, seen):
        super().__init__(f"*{address:#x}", internal=True)
        self.seen = seen

    def stop(self):
        return self.seen()


class Recorder:
    """Matches returns to entries last-in-first-out and groups them by the
    driver's call they belong to. What only reads registers and memory is
    done where the breakpoint is hit; writing the operands and setting a
    breakpoint wait until the program is at rest."""

    def __init__(self, places, replacements, limit, stub_steps):
        self.places = places
        self.replacements = list(replacements)
        self.limit = limit
        self.stub_steps = stub_steps
        self.calls = []
        self.open = []  # return addresses of the entries not yet returned
        self.watched = set()
        self.entries = 0
        self.failure = None  # what went wrong where a breakpoint was hit
        self.breakpoints = []  # this run's, none of which may outlive it

    def entered(self):
        """The entry breakpoint's hit: recorded at once, unless the program
        must rest first, for a write, a new breakpoint, the stub's step or
        the end of a run that went too deep."""
        try:
            self.entries += 1
            if self.entries > self.limit or self.stub_steps:
                return True
            if not self.open and self.replacements:
                return True
            if read(self.places["return_address"]) not in self.watched:
                return True
            self.enter()
            return False
        except gdb.error as error:
            self.failure = error
            return True

    def enter(self):
        depth = len(self.open) + 1
        if depth == 1:
            if self.replacements:
                for place, value in zip(self.places["args"], self.replacements.pop(0)):
                    gdb.execute(f"set var {place} = {value}", to_string=True)
            self.calls.append({"entries": [], "returns": [], "result": None})
        # Read back, so a replacement that did not take shows up as such.
        m, n = (int32(read(place)) for place in self.places["args"])
        self.calls[-1]["entries"].append({"m": m, "n": n, "depth": depth})
        back = read(self.places["return_address"])
        if back not in self.watched:
            self.breakpoints.append(Watch(back, self.came_back))
            self.watched.add(back)
        self.open.append(back)

    def came_back(self):
        """A return breakpoint's hit, recorded where it is hit."""
        try:
            self.returned_to(read("$pc"))
        except gdb.error as error:
            self.failure = error
            return True
        return False

    def returned_to(self, pc):
        """A stop at a watched return address: the innermost open call has
        returned if this is where it returns to; any other pass is not a
        return of the routine's."""
        if not self.open or self.open[-1] != pc:
            return
        self.open.pop()
        result = int32(read(self.places["result"]))
        call = self.calls[-1]
        call["returns"].append(result)
        if not self.open:
            call["result"] = result


def ended(report):
    """How the program ended: its exit status, or the signal that killed it."""
    for key, variable in (("exit_code", "$_exitcode"), ("exit_signal", "$_exitsignal")):
        value = gdb.parse_and_eval(variable)
        if value.type.code != gdb.TYPE_CODE_VOID:
            report[key] = int(value)
            return
    report["exit_signal"] = "unknown"


def run(address, calls, limit, report, places, stub_steps):
    recorder = Recorder(places, calls, limit, stub_steps)
    recorder.breakpoints.append(Watch(address, recorder.entered))
    try:
        watch(recorder, address, report)
    finally:
        for breakpoint in recorder.breakpoints:
            breakpoint.delete()
    report["calls"] = recorder.calls


def watch(recorder, address, report):
    """Runs the program to its end, or until it has gone too deep. What
    cannot be done where a breakpoint is hit is done here, between stops,
    so that registers are written and breakpoints set only while the
    program is at rest."""
    while True:
        gdb.execute("continue", to_string=True)
        if recorder.failure:
            raise recorder.failure
        if not gdb.selected_inferior().pid:
            ended(report)
            break
        pc = read("$pc")
        if pc == address:
            if recorder.entries > recorder.limit:
                report["cut_short"] = recorder.limit
                break
            recorder.enter()
            if recorder.stub_steps:
                # gdb steps over the entry breakpoint by planting its own at
                # the instruction it thinks comes next, and for some branches
                # (MIPS R6's compact ones) it thinks wrong: the program runs
                # on with the entry breakpoint out, and the next entry goes
                # unseen. The stub steps the one instruction itself, and gdb
                # then reads where it went.
                gdb.execute("maint packet s", to_string=True)
                gdb.execute("maint flush register-cache", to_string=True)
                pc = read("$pc")
                if pc in recorder.watched:
                    recorder.returned_to(pc)


def ask(channel, line):
    channel.write(line + "\n")
    channel.flush()
    answer = json.loads(channel.readline())
    if answer.get("how") not in probe_contract.ANSWERS:
        raise gdb.GdbError(f"no such answer: {answer}")
    return answer


# The gdbserver kept for every run, once connected.
connected = []


def reach(start):
    """Has the program of a run loaded and waiting, as `start` says."""
    if start["how"] == "remote":
        gdb.execute(f"target remote {start['address']}", to_string=True)
    elif start["how"] == "extended":
        if connected != [start["address"]]:
            gdb.execute(f"target extended-remote {start['address']}", to_string=True)
            connected[:] = [start["address"]]
        gdb.execute(f"set remote exec-file {start['exec_file']}", to_string=True)
        gdb.execute("starti", to_string=True)
    else:
        gdb.execute(f"starti > {shlex.quote(start['stdout'])}", to_string=True)


def one_run(channel, index, wanted, routine, places, stub_steps):
    """Run `index` of the program, as the suite starts it, recorded."""
    report = {}
    start = ask(channel, f"start {index}")
    try:
        if start["how"] == "error":
            report["error"] = start["why"]
        else:
            # Nothing of an earlier run may pass for this one's.
            gdb.execute("delete", to_string=True)
            for variable in ("_exitcode", "_exitsignal"):
                gdb.set_convenience_variable(variable, None)
            reach(start)
            # Only now, with the program loaded where it runs, is the address final.
            calls = [tuple(pair) for pair in wanted["calls"]]
            run(function_address(routine), calls, wanted["limit"], report, places, stub_steps)
    except gdb.error as error:
        report = {"error": f"run {index}: {error}"}
    finally:
        if gdb.selected_inferior().pid:
            gdb.execute("kill", to_string=True)
        if start["how"] == "remote":
            try:
                gdb.execute("disconnect", to_string=True)
            except gdb.error:
                pass  # a stub that hung up when its program ended
        ask(channel, f"done {index}")
    return report


def mapping_symbols(path):
    """The file's mapping symbols, as sorted (address, kind) pairs: Arm marks
    where data ($d) lies among code ($a, $t; $x on AArch64). binutils'
    readelf reads an ELF file of any processor, and no other file."""
    listed = subprocess.run(["readelf", "-sW", path], capture_output=True, text=True, check=False)
    found = re.findall(r"^\s*\d+: ([0-9a-f]+) .* \$([adtx])(?:\.\S*)?$", listed.stdout, re.M)
    return sorted((int(address, 16), kind) for address, kind in found)


def without_data(listing, marks):
    """The disassembly with each line that the mapping symbols put in data
    shown as data."""
    lines = []
    for line in listing.splitlines():
        address = re.match(r"\s*(?:=>\s*)?0x([0-9a-fA-F]+)", line)
        if address:
            at = int(address[1], 16)
            kinds = [kind for where, kind in marks if where <= at]
            if kinds and kinds[-1] == "d":
                line = line.split(":", 1)[0] + ":\t(data, by the file's mapping symbols)"
        lines.append(line)
    return "\n".join(lines) + "\n"


def function_address(name):
    return int(gdb.parse_and_eval(f"'{name}'").address)


def function_names(pattern):
    """The names of the functions that match `pattern`, with or without
    debugging information: gdb lists the former as declarations and the
    latter as an address and a name."""
    names = []
    for line in gdb.execute(f"info functions {pattern}", to_string=True).splitlines():
        bare = re.match(r"^0x[0-9a-fA-F]+\s+(\S+)$", line.strip())
        declared = re.search(r"(\w+)\(", line)
        name = bare[1] if bare else declared[1] if declared else None
        if name and re.search(pattern, name) and name not in names:
            names.append(name)
    return names


def code(pattern, routine):
    """The machine code of each function that `pattern` matches, or of the
    routine, read from the file: nothing need run to list instructions."""
    marks = mapping_symbols(gdb.current_progspace().filename)
    return {
        name: without_data(
            gdb.execute(f"disassemble {function_address(name):#x}", to_string=True), marks
        )
        for name in (function_names(pattern) if pattern else [routine])
    }


def main(out):
    mode = given("PROBE_MODE")
    if mode == "code":
        pattern = given("PROBE_FUNCTIONS")
    else:
        places = json.loads(given("PROBE_PLACES"))
        runs = json.loads(given("PROBE_RUNS"))
        stub_steps = given("PROBE_STEP") == "stub"
        channel = socket.socket(fileno=int(given("PROBE_CHANNEL"))).makefile("rw")
    if unread():
        raise gdb.GdbError(f"not inputs of the probe's in {mode} mode: {', '.join(unread())}")
    for setting in ("pagination off", "confirm off", "may-call-functions off"):
        gdb.execute(f"set {setting}")
    report = {"symbols": routine_symbols()}
    routine = f"(anonymous namespace)::{ROUTINE}"
    if mode == "code":
        report["code"] = code(pattern, routine)
    elif len(report["symbols"]) != 1:
        # The probe finds the routine by its symbol and nothing else.
        raise gdb.GdbError(
            f"{len(report['symbols'])} symbols for the routine, expected 1"
            + ("; was the program stripped?" if not report["symbols"] else "")
        )
    else:
        report["runs"] = [
            one_run(channel, index, wanted, routine, places, stub_steps)
            for index, wanted in enumerate(runs)
        ]
    with open(out, "w", encoding="utf-8") as report_file:
        json.dump(report, report_file)


OUT = given("PROBE_OUT")
try:
    main(OUT)
except Exception as error:  # any failure must reach the test, not vanish in gdb
    with open(OUT, "w", encoding="utf-8") as out:
        json.dump({"error": f"{type(error).__name__}: {error}"}, out)
gdb.execute("kill", to_string=True) if gdb.selected_inferior().pid else None
