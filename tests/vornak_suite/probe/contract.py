"""The probe's contract, both ways: what the suite hands a probe (gdb_probe.py
inside gdb, wasm_probe.mjs under Node) and the report that comes back.

A probe is handed its inputs in PROBE_* environment variables, each below
once with its meaning; it reads them all before anything else, and an input
it does not find, or one handed that it does not read, fails it at once,
named. It writes its report, one JSON object, to PROBE_OUT: either one that
says why it failed in "error" (nothing else in it counts), or the fields of
REPORT for its mode. The suite checks the report as it reads it: one that
does not fit is an error that names the field.
"""

import json

# A program watched by another process, a debugger or strace, must not trip
# the leak checker, which refuses to run under ptrace; it has nothing to
# find in a program that allocates nothing.
TRACED_ENV = {"ASAN_OPTIONS": "detect_leaks=0"}

# The routine's name: the probes find it by its symbol (or, in WebAssembly,
# its function's name) and by nothing else.
ROUTINE = "mtimesn"
# The driver's rows, in order: m, n. The WebAssembly probe finds them in the
# program's memory.
TABLE = [(5, 0), (0, 23), (5, 4), (5, 1), (1, 17)]

INPUTS = {
    "PROBE_MODE": '"run" (run the program, recording every call), "code" (list machine '
    'code) or "bytes" (say where functions are and what their bytes are)',
    "PROBE_OUT": "the file the report is written to",
    "PROBE_ROUTINE": "the routine's name",
    "PROBE_RUNS": 'JSON: the runs, each {"calls": [[m, n], ...], "limit": N}: the operands '
    "that replace the driver's first calls', and the number of entries into the routine "
    "after which the run is cut short",
    "PROBE_FUNCTIONS": "code mode: a regular expression over function names; empty: the " "routine",
    "PROBE_PAIRS": "code mode: JSON, [[FIRST, SECOND], ...]: files read as bytes mode reads "
    "a file and its second, by the same gdb after the code; [] for none",
    "PROBE_ALSO": "bytes mode: a second file, read at the places of the functions the "
    "first one's debug information gives the source file of main. code mode: a second "
    "file, whose routine is listed too; empty: none",
    "PROBE_PLACES": "JSON: where the operands, the return address and the result are (gdb "
    "expressions over registers and memory), or null to take them from the debug "
    "information and gdb's knowledge of the processor; for WebAssembly the routine's entry "
    "and the offset after each call",
    "PROBE_SYMBOLS": "gdb: the file whose debug information the probe reads, a twin whose "
    "code is the program's; empty: the program's own",
    "PROBE_STEP": '"stub" where the stub, not gdb, steps the routine\'s first instruction, '
    'else "gdb"',
    "PROBE_CHANNEL": 'gdb: a socket\'s descriptor, on which the probe says "start I" before '
    'run I and "done I" after it, and is answered with one of ANSWERS, as a JSON line',
    "PROBE_STDOUT": "WebAssembly: run I's standard output goes to this path followed by .I",
    "PROBE_TABLE": 'WebAssembly: the driver\'s rows, "m,n" pairs separated by spaces, to '
    "find them in memory",
}

# How the suite answers the probe on PROBE_CHANNEL: how run I is reached, and
# that it is over.
ANSWERS = {
    "native": '{"how": "native", "stdout": PATH}: gdb starts the program, its output to PATH',
    "remote": '{"how": "remote", "address": ADDRESS}: a stub has it loaded and waiting',
    "handed": '{"how": "handed", "descriptor": N}: a stub has it loaded and waiting on the '
    "other end of descriptor N, which the suite handed gdb as it started it",
    "extended": '{"how": "extended", "address": ADDRESS, "exec_file": PATH, "environment": '
    "{NAME: VALUE}}: a gdbserver that starts programs (--multi), kept for every run, starts "
    "PATH for gdb, each NAME (if any) set to VALUE for this run",
    "error": '{"how": "error", "why": WHY}: the run cannot start',
    "done": '{"how": "done"}: the run is over and its stub ended',
}

# Each mode's report. A field's shape is "int", "str", "int|str", a list of
# one shape, an object of named fields, or {"*": shape} for any names; a
# name ending in "?" may be missing, and a shape ending in "?" may be null.
CALL = {
    "entries": [{"m": "int", "n": "int", "depth": "int"}],
    "returns": ["int"],
    "result": "int?",
}
# One run: how it ended (its exit status, the signal that ended it, or the
# entries after which it was cut short), or why it could not run.
RUN = {
    "calls?": [CALL],
    "exit_code?": "int",
    "exit_signal?": "int|str",
    "cut_short?": "int",
    "error?": "str",
}
REPORT = {
    "run": {"symbols?": ["str"], "runs": [RUN]},
    "code": {
        "symbols?": ["str"],
        "code": {"*": "str"},
        # The second file's routine, where one was handed.
        "also?": {"symbols": ["str"], "code": {"*": "str"}},
        # Each pair's bytes report, or why it could not be read.
        "pairs?": [{"bytes?": {"*": "str"}, "also?": {"*": "str"}, "error?": "str"}],
    },
    # By each function's "START END": its name and its instructions' addresses
    # and bytes, as one digest, in the file and at the same places in the
    # second file.
    "bytes": {"symbols?": ["str"], "bytes": {"*": "str"}, "also": {"*": "str"}},
}


def encoded(name, value):
    if name not in INPUTS:
        raise KeyError(f"{name} is no input of the probe's")
    if name == "PROBE_TABLE":
        return " ".join(f"{m},{n}" for m, n in value)
    if value is None or isinstance(value, (dict, list)):
        return json.dumps(value)
    return str(value)


def inputs(values):
    """The environment variables that hand the probe `values`, by name."""
    return {
        name: encoded(name, value) for name, value in dict(values, PROBE_ROUTINE=ROUTINE).items()
    }


def _fits(value, shape, where):
    if isinstance(shape, str):
        if shape.endswith("?"):
            if value is None:
                return []
            shape = shape[:-1]
        kinds = {"int": int, "str": str}
        allowed = tuple(kinds[kind] for kind in shape.split("|"))
        if isinstance(value, allowed) and not isinstance(value, bool):
            return []
        return [f"{where}: expected {shape}, found {value!r}"]
    if isinstance(shape, list):
        if not isinstance(value, list):
            return [f"{where}: expected a list, found {value!r}"]
        return [
            p
            for index, item in enumerate(value)
            for p in _fits(item, shape[0], f"{where}[{index}]")
        ]
    if not isinstance(value, dict):
        return [f"{where}: expected an object, found {value!r}"]
    if "*" in shape:
        return [p for key, item in value.items() for p in _fits(item, shape["*"], f"{where}.{key}")]
    problems = []
    names = {name.rstrip("?"): name for name in shape}
    for name, declared in names.items():
        if name in value:
            problems += _fits(value[name], shape[declared], f"{where}.{name}")
        elif not declared.endswith("?"):
            problems.append(f"{where}.{name}: missing")
    problems += [f"{where}.{name}: no such field" for name in value if name not in names]
    return problems


def read_report(path, mode, said):
    """The report at `path`, checked: the report, or {"error": WHY}, where
    `said` is what the probe's program said, for a probe that wrote nothing.
    A probe that failed says why; what else it had seen is no report."""
    try:
        with open(path, encoding="utf-8") as report:
            found = json.load(report)
    except (OSError, ValueError):
        return {"error": "the probe wrote nothing; " + said}
    if isinstance(found, dict) and "error" in found:
        problems = _fits(found["error"], "str", "report.error")
    else:
        problems = _fits(found, REPORT[mode], "report")
    if problems:
        return {"error": "the probe's report does not fit: " + "; ".join(problems)}
    return found
