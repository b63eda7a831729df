# Runs inside gdb: records every entry into vornak's product routine and
# every return from it, for each run the suite asks for (PROBE_MODE=run), or
# lists the machine code of functions from the file (PROBE_MODE=code). Its
# inputs and its report are contract.py's; how it proves the routine,
# and what it never does, is the map's "How the routine is proved"
# (tests/README.md).

import hashlib
import json
import os
import re
import shlex
import socket
import subprocess

import gdb

from vornak_suite.probe import contract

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


def operand(frame, name):
    """An operand of the routine's, by its name in the debug information
    where `frame` is: no expression to parse, at each of hundreds of stops."""
    try:
        return frame.read_var(name)
    except (ValueError, gdb.error) as error:
        raise gdb.error(f"cannot read {name}: {error}") from None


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


class Recording:
    """One run's record: each entry into the routine with its operands and
    depth, each value handed back, matched to the entries last-in-first-out
    and grouped by the driver's call they belong to. What only reads is
    done where a breakpoint is hit; what must wait until the program is at
    rest (a write, a new breakpoint, the stub's step, the end of a run gone
    too deep) is done by the one loop, `watch`. The two ways of seeing a
    return are its kinds: Recorder, at the return address the row gives,
    and Finisher, where gdb's call frame information says."""

    def __init__(self, address, replacements, limit, stub_steps):
        self.address = address
        self.replacements = list(replacements)
        self.limit = limit
        self.stub_steps = stub_steps
        self.calls = []
        self.open = []  # the calls not yet returned, the innermost last
        self.entries = 0
        self.resting = False  # an entry waits to be recorded at rest
        self.failure = None  # what went wrong where a breakpoint was hit
        self.lost = []  # open calls whose frames gdb no longer finds
        self.breakpoints = []  # this run's, none of which may outlive it

    def go(self):
        """Runs the program on, to its next stop at rest."""
        gdb.execute("continue", to_string=True)

    def enter(self):
        """Records the entry at which the program rests."""
        raise NotImplementedError

    def rested(self, pc):
        """The program rests at `pc`, not at an entry: what that means."""
        raise NotImplementedError

    def watch(self, report):
        """Runs the program to its end, or until it has gone too deep."""
        self.go()
        while True:
            if self.failure:
                raise self.failure
            if not gdb.selected_inferior().pid:
                ended(report)
                return
            if self.lost:
                raise gdb.error(f"{len(self.lost)} calls left the stack without returning")
            pc = read("$pc")
            if self.resting and pc == self.address:
                self.resting = False
                if self.entries > self.limit:
                    report["cut_short"] = self.limit
                    return
                self.enter()
            else:
                self.rested(pc)
            self.go()


class Recorder(Recording):
    """The record where the row gives the places of the operands, the return
    address and the result: a plain breakpoint at each return address."""

    def __init__(self, address, places, replacements, limit, stub_steps):
        super().__init__(address, replacements, limit, stub_steps)
        self.places = places
        self.watched = set()  # the return addresses with a breakpoint

    def entered(self):
        """The entry breakpoint's hit: recorded at once, unless the program
        must rest first."""
        try:
            self.entries += 1
            if self.entries > self.limit or self.stub_steps:
                self.resting = True
            elif not self.open and self.replacements:
                self.resting = True
            elif read(self.places["return_address"]) not in self.watched:
                self.resting = True
            else:
                self.record()
            return self.resting
        except gdb.error as error:
            self.failure = error
            return True

    def enter(self):
        self.record()
        if self.stub_steps:
            step_by_stub()
            pc = read("$pc")
            if pc in self.watched:
                self.returned_to(pc)

    def rested(self, pc):
        # Only an entry brings the program to rest: any other stop is
        # passed by, and the program goes on.
        del pc

    def record(self):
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


# Where calls return to: a few places, each looked up once.
STARTS = {}


def linkage_start(pc):
    """Where the function whose code holds `pc` starts, not counting the
    functions the debug information says were inlined there."""
    if pc not in STARTS:
        block, start = gdb.block_for_pc(pc), None
        while block is not None and not (block.is_static or block.is_global):
            if block.function is not None:
                start = block.start
            block = block.superblock
        STARTS[pc] = start
    return STARTS[pc]


def routine_frame():
    """The frame of the routine's call just entered, never an inlined
    copy's."""
    frame = gdb.newest_frame()
    while frame.type() == gdb.INLINE_FRAME:
        frame = frame.older()
    return frame


class Call:
    """One open call of the routine's, as a Finisher follows it."""

    def __init__(self, depth, frame, finishes):
        self.depth = depth
        self.frame = frame  # the routine's own, never an inlined copy's
        self.finishes = finishes  # whether gdb's `finish` sees it return
        # Where `finish` stops; a finish breakpoint knows its own place.
        self.back = frame.older().pc() if finishes else None
        self.over = False
        self.ways = 0  # the finish breakpoints set for it


class Returned(gdb.FinishBreakpoint):
    """Where a call returns, on its caller's frame: gdb, which knows how
    this processor returns an int, reads the value there. `copy` says
    whether it was set from the innermost inlined copy in the caller."""

    def __init__(self, frame, call, recorder, copy):
        super().__init__(frame, internal=True)
        self.call = call
        self.recorder = recorder
        self.copy = copy

    def stop(self):
        return self.recorder.returned(self.call, self)

    def out_of_scope(self):
        if not self.call.over:
            self.recorder.lost.append(self.call)


class Finisher(Recording):
    """The record where the row gives no places: the operands are read
    and written by their names in the program's debug information at the
    routine's first instruction, and each call's return is seen by gdb,
    which knows how this processor returns an int, where the call frame
    information says the caller goes on: a finish breakpoint there, or
    gdb's `finish` where that is code other than the routine's (the
    driver's). An entry that only reads, and a finish breakpoint's hit,
    are recorded where they are hit, and the program goes on at once: a
    stop at rest costs gdb several times as much, at each of the hundreds a
    run makes. It rests to write the operands, to read them where the
    prologue places them, to have the stub step, to start or end a
    `finish`, or to end a run gone too deep."""

    # Whether this gdb's finish breakpoints take an inlined copy, once
    # learned: the same for every run of the program.
    copies = None

    def __init__(self, address, replacements, limit, stub_steps):
        super().__init__(address, replacements, limit, stub_steps)
        self.values = 0  # gdb's values before the last `finish`
        self.where = None  # where the operands can be read, if not at the entry

    def entered(self):
        """The entry breakpoint's hit: recorded at once, unless the program
        must rest first."""
        try:
            self.entries += 1
            frame = routine_frame()
            first = self.placed(frame)
            if self.entries > self.limit or self.stub_steps or first is None:
                self.resting = True
            elif not self.open and self.replacements:
                self.resting = True
            else:
                finishes = self.finishes(frame)
                self.resting = finishes
                if not finishes:
                    self.enter(frame, first, finishes)
            return self.resting
        except Exception as error:  # gdb would print it and stop: it must reach the test
            self.failure = error
            return True

    @staticmethod
    def placed(frame):
        """The operands as the debug information places them at `frame`, or
        None where it does not place them there."""
        first = {name: operand(frame, name) for name in ("m", "n")}
        return None if any(value.is_optimized_out for value in first.values()) else first

    def finishes(self, frame):
        """Whether the call whose entry is `frame` is seen to return by
        gdb's `finish`: where it returns into an inlined copy in code other
        than the routine's, a finish breakpoint set from that copy (see
        set_returns) would read the value by that code's function's type."""
        caller = frame.older()
        if caller is None:
            raise gdb.error("the call frame information gives no caller at the routine's entry")
        if caller.type() != gdb.INLINE_FRAME:
            return False
        return linkage_start(caller.pc()) != self.address

    def enter(self, frame=None, first=None, finishes=None):
        """Records an entry, `frame` the routine's, with the operands
        `first` read there and whether `finishes`, where its breakpoint's
        hit has found them; at rest, found anew."""
        if frame is None:
            frame = routine_frame()
            first, finishes = self.placed(frame), self.finishes(frame)
        call = Call(len(self.open) + 1, frame, finishes)
        wanted = {}
        if call.depth == 1:
            if self.replacements:
                wanted = dict(zip(("m", "n"), self.replacements.pop(0)))
            self.calls.append({"entries": [], "returns": [], "result": None})
        if not call.finishes:
            self.set_returns(frame, call)
        self.open.append(call)
        values = {}
        if first is not None:
            # What was read stands where nothing is written.
            values = self.operands(wanted, wanted) if wanted else {}
            values = {name: values.get(name, int32(value)) for name, value in first.items()}
        if self.stub_steps:
            step_by_stub()
        if not values:
            # Clang's debug information places an operand only from where
            # the routine's prologue has put it, before its first branch:
            # each is written and read there, the earlier first.
            for where, name in self.read_points():
                if read("$pc") != where:
                    gdb.execute(f"advance *{where:#x}", to_string=True)
                values.update(self.operands((name,), wanted))
        self.calls[-1]["entries"].append({"m": values["m"], "n": values["n"], "depth": call.depth})

    def set_returns(self, frame, call):
        """The finish breakpoints that see `call` return. Where the caller's
        code is an inlined copy, as GCC marks what follows the routine's
        call of itself, gdb 13 sets one on the copy's frame, which no stop
        matches, and takes the innermost copy for the real frame; a later
        gdb refuses the copy's frame. Both are set where gdb takes both,
        until one has been hit where its call returns, and then that one
        alone."""
        ways = [(frame, False)]
        if self.copies is not False:
            inner = frame
            while inner.older().type() == gdb.INLINE_FRAME:
                inner = inner.older()
            if inner != frame:
                ways = [(inner, True)] if self.copies else [*ways, (inner, True)]
        for each, copy in ways:
            try:
                self.breakpoints.append(Returned(each, call, self, copy))
            except (ValueError, gdb.error):
                if not copy:
                    raise
                Finisher.copies = False
            else:
                call.ways += 1

    @staticmethod
    def operands(names, wanted):
        """Writes the operands named that the run replaces, and reads them
        back, so that a replacement that did not take shows up as such."""
        for name in names:
            if name in wanted:
                gdb.execute(f"set var {name} = {wanted[name]}", to_string=True)
        frame = gdb.selected_frame()
        return {name: int32(operand(frame, name)) for name in names}

    def read_points(self):
        """Where the debug information first places each operand, in the
        order the routine reaches them: the start of its first range."""
        if self.where is None:
            said = gdb.execute(f"info scope *{read('$pc'):#x}", to_string=True)
            self.where = []
            for name in ("m", "n"):
                block = re.search(rf"^Symbol {name} is (.*?)(?=^Symbol |\Z)", said, re.M | re.S)
                ranges = re.findall(r"Range (0x[0-9a-f]+)-", block[1]) if block else []
                if not ranges:
                    raise gdb.error(f"the debug information places no {name}: {said}")
                self.where.append((min(int(start, 16) for start in ranges), name))
            self.where.sort()
        return self.where

    def returned(self, call, finished):
        """A finish breakpoint's hit, recorded where it is hit; that of a
        call already back, set for the other kind of gdb, is passed by."""
        try:
            if call.over:
                return False
            if not self.open or self.open[-1] is not call:
                raise gdb.error("a call returned while a call it made was still open")
            if finished.return_value is None:
                raise gdb.error("gdb gave no value for the routine's return")
            if call.ways > 1:
                Finisher.copies = finished.copy
            self.back(int32(finished.return_value))
            return False
        except Exception as error:  # gdb would print it and stop: it must reach the test
            self.failure = error
            return True

    def back(self, value):
        """The innermost open call has returned `value`."""
        self.open.pop().over = True
        call = self.calls[-1]
        call["returns"].append(value)
        if not self.open:
            call["result"] = value

    def go(self):
        """Runs the program on: through `finish` while a call that only it
        sees return is open, the innermost of them."""
        waiting = [call for call in self.open if call.finishes]
        if not waiting:
            gdb.execute("continue", to_string=True)
            return
        waiting[-1].frame.select()
        self.values = gdb.history_count()
        gdb.execute("finish", to_string=True)

    def rested(self, pc):
        # The end of a `finish`, or a stop that no record explains.
        if self.open and self.open[-1].finishes and pc == self.open[-1].back:
            if gdb.history_count() != self.values + 1:
                raise gdb.error("gdb gave no value for the routine's return")
            self.back(int32(gdb.history(0)))
        else:
            raise gdb.error(f"stopped at {pc:#x}, neither the routine's entry nor a return")


def step_by_stub():
    """gdb steps over the entry breakpoint by planting its own at the
    instruction it thinks comes next, and for some branches (MIPS R6's
    compact ones) it thinks wrong: the program runs on with the entry
    breakpoint out, and the next entry goes unseen. The stub steps the one
    instruction itself, and gdb then reads where it went."""
    gdb.execute("maint packet s", to_string=True)
    gdb.execute("maint flush register-cache", to_string=True)


def ended(report):
    """How the program ended: its exit status, or the signal that killed it."""
    for key, variable in (("exit_code", "$_exitcode"), ("exit_signal", "$_exitsignal")):
        value = gdb.parse_and_eval(variable)
        if value.type.code != gdb.TYPE_CODE_VOID:
            report[key] = int(value)
            return
    report["exit_signal"] = "unknown"


def run(address, calls, limit, report, places, stub_steps):
    if places is None:
        recorder = Finisher(address, calls, limit, stub_steps)
    else:
        recorder = Recorder(address, places, calls, limit, stub_steps)
    entry = Watch(address, recorder.entered)
    # gdb would describe each stop at rest, with its source line, to no reader.
    entry.silent = True
    recorder.breakpoints.append(entry)
    try:
        recorder.watch(report)
    finally:
        # gdb deletes a finish breakpoint once it is hit, or its frame is gone.
        for breakpoint in recorder.breakpoints:
            if breakpoint.is_valid():
                breakpoint.delete()
    report["calls"] = recorder.calls


def ask(channel, line):
    channel.write(line + "\n")
    channel.flush()
    answer = json.loads(channel.readline())
    if answer.get("how") not in contract.ANSWERS:
        raise gdb.GdbError(f"no such answer: {answer}")
    return answer


# The gdbserver kept for every run, once connected.
connected = []


def reach(start):
    """Has the program of a run loaded and waiting, as `start` says."""
    if start["how"] == "remote":
        gdb.execute(f"target remote {start['address']}", to_string=True)
    elif start["how"] == "handed":
        # Both ways through the descriptor, which no one else can reach;
        # bash, since dash takes a descriptor of one digit alone.
        number = int(start["descriptor"])
        bridge = shlex.quote(f"cat <&{number} & exec cat >&{number}")
        gdb.execute(f"target remote | exec bash -c {bridge}", to_string=True)
    elif start["how"] == "extended":
        if connected != [start["address"]]:
            gdb.execute(f"target extended-remote {start['address']}", to_string=True)
            connected[:] = [start["address"]]
        gdb.execute(f"set remote exec-file {start['exec_file']}", to_string=True)
        for name, value in start.get("environment", {}).items():
            # `set environment` takes the rest of its line as the value.
            if "\n" in name + value or not re.fullmatch(r"\w+", name):
                raise gdb.GdbError(f"not a variable and value for a run: {name!r}, {value!r}")
            gdb.execute(f"set environment {name} {value}", to_string=True)
        gdb.execute("starti", to_string=True)
    else:
        # Started by gdb itself, not by a shell that gdb would trace through
        # its own start and exec, at every run: the program's streams are the
        # file (`tty` takes the rest of its line as the name, as it is).
        if "\n" in start["stdout"]:
            raise gdb.GdbError(f"a file name with a line break: {start['stdout']!r}")
        gdb.execute("set startup-with-shell off", to_string=True)
        gdb.execute(f"tty {start['stdout']}", to_string=True)
        gdb.execute("starti", to_string=True)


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
        if start["how"] in ("remote", "handed"):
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
    """A function's first instruction, by its name. gdb may read a file's
    symbols with their first character taken for a prefix and dropped, as
    gdb-multiarch reads SuperH's: a name it does not know is then looked
    for among those it lists, by the routine's name within them."""
    try:
        return int(gdb.parse_and_eval(f"'{name}'").address)
    except gdb.error:
        if ROUTINE not in name:
            raise
        listing = gdb.execute(f"info functions {ROUTINE}", to_string=True)
        found = re.findall(rf"^(0x[0-9a-fA-F]+)\s+\S*{ROUTINE}\S*$", listing, re.M)
        if len(found) != 1:
            raise
        return int(found[0], 16)


def function_names(pattern):
    """The names of the functions that match `pattern`, with or without
    debugging information: gdb lists the former as declarations and the
    latter as an address and a name."""
    names = []
    # gdb's regular expressions are not Python's: gdb lists them all.
    for line in gdb.execute("info functions", to_string=True).splitlines():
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


def source_functions():
    """Where the functions are that the debug information says the file
    defining main defines, from their first instruction to their end: the
    program's own, which a twin with debug information must have where and
    as they are in the program."""
    main = gdb.lookup_global_symbol("main")
    if main is None or main.symtab is None:
        raise gdb.GdbError("no debug information names the source of main")
    found = set()
    for block in (main.symtab.global_block(), main.symtab.static_block()):
        for symbol in block:
            if symbol.is_function and symbol.symtab.filename == main.symtab.filename:
                start = int(symbol.value().address)
                found.add((start, gdb.block_for_pc(start).end))
    return sorted(found)


def code_bytes(start, end):
    """The function at `start`, as the loaded file's symbol table names it, and
    the addresses and raw bytes of its instructions up to `end`, as one
    digest."""
    named = gdb.execute(f"info symbol {start:#x}", to_string=True).split(" in section")[0]
    if named.startswith("No symbol"):
        # An object of ELFv1 POWER names its functions' descriptors alone.
        block = gdb.block_for_pc(start)
        named = block.function.name if block and block.function else "no symbol"
    listing = gdb.execute(f"disassemble /r {start:#x},{end:#x}", to_string=True)
    kept = re.findall(
        r"^\s*(?:=>\s*)?(0x[0-9a-fA-F]+)\s*(?:<[^>]*>)?:\s*((?:[0-9a-f]{2}\s?)+)", listing, re.M
    )
    digest = hashlib.sha256(repr(kept).encode()).hexdigest()
    return f"{named.strip()}: {len(kept)} instructions, {digest}"


def both_bytes(also):
    """The bytes of the functions the loaded file's debug information gives
    the source of main, and of the same places in the file `also`."""
    ranges = source_functions()
    found = {"bytes": {f"{start:#x} {end:#x}": code_bytes(start, end) for start, end in ranges}}
    read_instead(also)
    found["also"] = {f"{start:#x} {end:#x}": code_bytes(start, end) for start, end in ranges}
    return found


def pair_bytes(first, second):
    """both_bytes of `first` and `second`, read by this gdb after what it
    read before; or why they could not be read, which is theirs alone."""
    try:
        read_instead(first)
        return both_bytes(second)
    except gdb.error as error:
        return {"error": f"{first} and {second}: {error}"}


def file_word(path):
    """`path` as one word of a gdb command that splits its words as a shell
    does (file, symbol-file): every character but a letter, a digit and
    `/._-` escaped, so that a space, a quote, a `$` or a glob character in
    a folder's name is the name's, and nothing in it is ever run."""
    return re.sub(r"([^\w/.-])", r"\\\1", path)


def read_instead(path):
    """Reads the file at `path` from here on: the second file of a report,
    read by the same gdb, a start of gdb fewer."""
    gdb.execute(f"file {file_word(path)}", to_string=True)


def main(out):
    mode = given("PROBE_MODE")
    if mode in ("code", "bytes"):
        pattern = given("PROBE_FUNCTIONS") if mode == "code" else ""
        pairs = json.loads(given("PROBE_PAIRS")) if mode == "code" else []
        also = given("PROBE_ALSO")
    else:
        places = json.loads(given("PROBE_PLACES"))
        symbols = given("PROBE_SYMBOLS")
        runs = json.loads(given("PROBE_RUNS"))
        stub_steps = given("PROBE_STEP") == "stub"
        descriptor = int(given("PROBE_CHANNEL"))
        # Not for what gdb starts (a board's ssh): one that outlived gdb
        # would keep the suite waiting for the probe to hang up.
        os.set_inheritable(descriptor, False)
        channel = socket.socket(fileno=descriptor).makefile("rw")
    if unread():
        raise gdb.GdbError(f"not inputs of the probe's in {mode} mode: {', '.join(unread())}")
    for setting in ("pagination off", "confirm off", "may-call-functions off"):
        gdb.execute(f"set {setting}")
    if mode == "run" and symbols:
        gdb.execute(f"symbol-file {file_word(symbols)}", to_string=True)
    report = {"symbols": routine_symbols()}
    routine = f"(anonymous namespace)::{ROUTINE}"
    if mode == "code":
        report["code"] = code(pattern, routine)
        if also:
            read_instead(also)
            report["also"] = {"symbols": routine_symbols(), "code": code("", routine)}
        if pairs:
            report["pairs"] = [pair_bytes(*pair) for pair in pairs]
    elif mode == "bytes":
        report.update(both_bytes(also))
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
        if connected:
            # Ended, the server ends the command gdb reached it through,
            # which gdb would otherwise wait 5 s for as it exits.
            try:
                gdb.execute("monitor exit", to_string=True)
            except gdb.error:
                pass  # a server that went first
    with open(out, "w", encoding="utf-8") as report_file:
        json.dump(report, report_file)


OUT = given("PROBE_OUT")
try:
    main(OUT)
except Exception as error:  # any failure must reach the test, not vanish in gdb
    with open(OUT, "w", encoding="utf-8") as out:
        json.dump({"error": f"{type(error).__name__}: {error}"}, out)
gdb.execute("kill", to_string=True) if gdb.selected_inferior().pid else None
