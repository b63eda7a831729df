"""The launcher for a WebAssembly program under Node's WASI."""

import os
import re
import subprocess
import tempfile

from vornak_suite.probe import contract
from vornak_suite.probe.gdb_driver import killed
from .facts import NODE, WAYS
from .native import Native
from vornak_suite.probe.contract import ROUTINE, TABLE
from vornak_suite.core import ending, waits
from vornak_suite import PACKAGE

HERE = os.path.dirname(os.path.abspath(__file__))
# Node and its flags: the first is needed by Debian 12's Node 18 for WASI and
# accepted by later ones, and the second keeps Node's warnings off the
# program's standard error.

# A WebAssembly function's parameters are its first locals, by the format's
# own rules, whatever the compiler: Node's inspector names them so.
PARAMETERS = ("$var0", "$var1")
WASM_FUNCTION = re.compile(r"^([0-9a-f]+) func\[\d+\] <(.*)>:$")
WASM_INSTRUCTION = re.compile(r"^ ([0-9a-f]+):[0-9a-f ]*\|\s*(.*)$")


def disassembly(program):
    """Every function of a WebAssembly module that has a name, by name: its
    text as wasm-objdump shows it, and its instructions as (byte offset,
    instruction); or None and why there is none."""
    result = subprocess.run(
        ["wasm-objdump", "-d", program], capture_output=True, text=True, check=False
    )
    if result.returncode != 0:
        return None, f"wasm-objdump failed: {result.stderr.strip()}"
    functions, name = {}, None
    for line in result.stdout.splitlines():
        header = WASM_FUNCTION.match(line)
        instruction = WASM_INSTRUCTION.match(line)
        if header:
            # wasm-ld wraps each export of a command in a function of its
            # own, NAME.command_export, which calls it: the linker's, not
            # the compiler's.
            name = None if header[2].endswith(".command_export") else header[2]
            if name is not None:
                functions[name] = {"text": line + "\n", "instructions": []}
        elif instruction and name is not None:
            functions[name]["text"] += line + "\n"
            # The locals are declared before the first instruction.
            if not instruction[2].startswith("local["):
                functions[name]["instructions"].append((int(instruction[1], 16), instruction[2]))
    return functions, None


class Node(Native):
    """A WebAssembly program under Node's WASI (wasi_run.mjs), whose
    machine code wasm-objdump reads and which wasm_probe.mjs watches through
    Node's inspector."""

    # gdb, or the inspector, reaches the program through the emulator, not ptrace.
    traced_by = ("strace",)

    facts = WAYS["node"]

    def __init__(self, row, site, command=()):
        # The command names Node, perhaps with its flags, and the runner;
        # the runner and the probe are this folder's own, and Node always
        # gets the flags they need.
        node = [part for part in command if not part.endswith(".mjs")] or list(NODE[:1])
        node += [flag for flag in NODE[1:] if flag not in node]
        super().__init__(row, site, [*node, os.path.join(HERE, "wasi_run.mjs")])

    def gdb(self):
        # What a group that needs gdb elsewhere needs here: the machine
        # code's reader.
        return "wasm-objdump"

    def dies(self, kind):
        if kind == "gdb":
            return None, "Node's inspector watches a WebAssembly program, and no gdb runs"
        return super().dies(kind)

    def run(self, program, start):
        """Under Node every write the program makes reaches the system as
        one writev (Node's WASI hands it the program's pieces as they are),
        while Node's own threads wake each other with plain writes; so only
        writev is traced, and made to fail."""
        ending.check()
        if start.trace:
            start = start._replace(trace=start.trace._replace(calls="writev"))
        return super().run(program, start)

    def machine_code(self, program, functions="", also="", pairs=()):
        del pairs  # read by code_bytes, one at a time
        listing, why = disassembly(program)
        if listing is None:
            return {"error": why}
        symbols = [name for name in listing if ROUTINE in name]
        chosen = [name for name in listing if re.search(functions, name)] if functions else symbols
        report = {"symbols": symbols, "code": {name: listing[name]["text"] for name in chosen}}
        if also:
            other = self.machine_code(also)
            if "error" in other:
                return other
            report["also"] = other
        return report

    def probe(self, program, runs):
        listing, why = disassembly(program)
        if listing is None:
            return {"error": why}
        symbols = [name for name in listing if ROUTINE in name]
        if len(symbols) != 1 or not listing[symbols[0]]["instructions"]:
            return {"error": f"{len(symbols)} functions for the routine, expected 1: {symbols}"}
        # Where each call returns to: the instruction after it.
        after = {}
        for function in listing.values():
            steps = function["instructions"]
            for (offset, text), (following, _) in zip(steps, steps[1:]):
                if text.startswith("call"):
                    after[offset] = following
        places = {
            "entry": listing[symbols[0]]["instructions"][0][0],
            "after": after,
            "args": PARAMETERS,
        }
        seen = {"symbols": symbols, "runs": []}
        # A run cut short ends the probe's Node: the rest go to another.
        while len(seen["runs"]) < len(runs):
            done = len(seen["runs"])
            more = self.probe_runs(program, places, runs[done:])
            if "error" in more:
                return more
            if not more["runs"]:
                return {"error": f"the probe reported none of runs {done} on"}
            seen["runs"] += more["runs"]
        return seen

    def probe_runs(self, program, places, runs):
        """Runs the probe under one Node for `runs`, until one is cut short."""
        with tempfile.TemporaryDirectory() as directory:
            out = os.path.join(directory, "probe.json")
            stdout = os.path.join(directory, "stdout")
            inputs = {
                "PROBE_MODE": "run",
                "PROBE_OUT": out,
                "PROBE_RUNS": runs,
                "PROBE_STDOUT": stdout,
                "PROBE_TABLE": TABLE,
                "PROBE_PLACES": places,
            }
            env = dict(os.environ, **contract.inputs(inputs))
            command = [
                *self.command[:-1],
                os.path.join(PACKAGE, "probe", "wasm_probe.mjs"),
                program,
            ]
            try:
                result = subprocess.run(
                    command,
                    stdin=subprocess.DEVNULL,
                    capture_output=True,
                    env=env,
                    timeout=waits.NODE_PROBE.seconds,
                    check=False,
                )
                said = result.stderr.decode(errors="replace")
                died = killed(
                    os.path.basename(command[0]),
                    result.returncode,
                    " / ".join(said.strip().splitlines()[-5:]),
                    ", and the program did not finish under it",
                )
                if died:
                    return {"error": died}
            except subprocess.TimeoutExpired:
                said = "(node timed out)"
            seen = contract.read_report(out, "run", f"node said:\n{said}")
            for index, run in enumerate(seen.get("runs", [])):
                try:
                    with open(f"{stdout}.{index}", "rb") as printed:
                        run["stdout"] = printed.read()
                except FileNotFoundError:
                    run["stdout"] = b""
        return seen
