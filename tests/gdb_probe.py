# Runs inside gdb. Watches every entry into vornak's product routine in the
# built program: the operands it was entered with, how deep it was nested and
# what each entry handed back, read from the machine registers so that no
# debugging information is needed. Writes what it saw as JSON to the file
# named by PROBE_OUT.
#
# PROBE_MODE=run    run the program to its end and record the table's calls.
# PROBE_MODE=call   stop at main, then call the routine once for each
#                   "m,n" pair in PROBE_CALLS (separated by spaces).
# PROBE_MODE=code   list the routine's machine instructions.

import json
import os

import gdb

# Where a 32-bit integer argument or result lives at a function's first
# instruction and on its return, for each architecture the probe knows.
ABI = {
    "i386:x86-64": {"args": ("rdi", "rsi"), "result": "rax"},
    "aarch64": {"args": ("x0", "x1"), "result": "x0"},
}

ROUTINE = "mtimesn"


def int32(register_value):
    value = int(register_value) & 0xFFFFFFFF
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
    def __init__(self, abi):
        self.abi = abi
        self.entries = []
        self.returns = []
        self.active = []  # stack pointers of the entries not yet returned

    def enter(self):
        frame = gdb.newest_frame()
        sp = int(frame.read_register("sp"))
        # An entry whose stack pointer lies at or below this one's has
        # returned: a nested entry always lies deeper in the stack.
        while self.active and self.active[-1] <= sp:
            self.active.pop()
        self.active.append(sp)
        m, n = (int32(frame.read_register(r)) for r in self.abi["args"])
        self.entries.append({"m": m, "n": n, "depth": len(self.active)})
        try:
            ReturnWatch(frame, self)
        except (gdb.error, ValueError):
            # gdb cannot watch the return of an entry made straight from
            # its own call; that result is read from the call instead.
            pass


class EntryWatch(gdb.Breakpoint):
    def __init__(self, address, recorder):
        super().__init__(f"*{address:#x}", internal=True)
        self.recorder = recorder

    def stop(self):
        self.recorder.enter()
        return False


class ReturnWatch(gdb.FinishBreakpoint):
    def __init__(self, frame, recorder):
        super().__init__(frame, internal=True)
        self.recorder = recorder

    def stop(self):
        result = gdb.newest_frame().read_register(self.recorder.abi["result"])
        self.recorder.returns.append(int32(result))
        return False


def main():
    mode = os.environ["PROBE_MODE"]
    gdb.execute("set pagination off")
    gdb.execute("set confirm off")
    gdb.execute("set startup-with-shell off")
    report = {"symbols": routine_symbols()}
    gdb.execute("starti", to_string=True)
    # Only now, with the program loaded where it runs, is the address final.
    address = int(gdb.parse_and_eval(f"'(anonymous namespace)::{ROUTINE}'").address)

    if mode == "code":
        report["code"] = gdb.execute(f"disassemble {address:#x}", to_string=True)
    else:
        arch = gdb.selected_frame().architecture().name()
        if arch not in ABI:
            report["unsupported"] = arch
        else:
            recorder = Recorder(ABI[arch])
            if mode == "run":
                EntryWatch(address, recorder)
                gdb.execute("continue", to_string=True)
                report["exit_code"] = int(gdb.parse_and_eval("$_exitcode"))
                report["entries"] = recorder.entries
                report["returns"] = recorder.returns
            else:
                gdb.execute("break main", to_string=True)
                gdb.execute("continue", to_string=True)
                EntryWatch(address, recorder)
                calls = []
                for pair in os.environ["PROBE_CALLS"].split():
                    m, n = (int(x) for x in pair.split(","))
                    recorder.entries, recorder.returns = [], []
                    value = gdb.parse_and_eval(
                        f"((int (*)(int, int)) {address:#x})({m}, {n})")
                    calls.append({"m": m, "n": n, "result": int(value),
                                  "entries": recorder.entries,
                                  "returns": recorder.returns})
                report["calls"] = calls
    with open(os.environ["PROBE_OUT"], "w", encoding="utf-8") as out:
        json.dump(report, out)


try:
    main()
except Exception as error:  # any failure must reach the test, not vanish in gdb
    with open(os.environ["PROBE_OUT"], "w", encoding="utf-8") as out:
        json.dump({"error": f"{type(error).__name__}: {error}"}, out)
gdb.execute("kill", to_string=True) if gdb.selected_inferior().pid else None
