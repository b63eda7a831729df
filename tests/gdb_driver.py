"""The suite's side of gdb_probe.py: runs gdb with the probe for a launcher
whose target gdb reaches, natively or through a stub, and reads back the
probe's report (probe_contract.py)."""

import os
import subprocess
import tempfile

import probe_contract
from traces import TRACED_ENV

HERE = os.path.dirname(os.path.abspath(__file__))


def run_gdb(gdb, program, inputs, out, settings=()):
    """Runs the probe in gdb, after the gdb commands `settings`, with the
    probe's `inputs`; returns its report, checked, or why there is none."""
    command = [gdb, "-q", "-nx", "-batch"]
    for setting in settings:
        command += ["-iex", setting]
    command += ["-x", os.path.join(HERE, "gdb_probe.py"), program]
    env = dict(os.environ, **TRACED_ENV, **probe_contract.inputs(dict(inputs, PROBE_OUT=out)))
    try:
        result = subprocess.run(
            command,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            env=env,
            timeout=300,
            check=False,
        )
        said = result.stdout.decode(errors="replace")
    except subprocess.TimeoutExpired:
        said = f"({gdb} timed out)"
    return probe_contract.read_report(out, inputs["PROBE_MODE"], f"gdb said:\n{said}")


def places(row):
    return {place: row[place] for place in ("args", "return_address", "result")}


def machine_code(gdb, row, program, functions=""):
    with tempfile.TemporaryDirectory() as directory:
        out = os.path.join(directory, "probe.json")
        inputs = {"PROBE_MODE": "code", "PROBE_FUNCTIONS": functions, "PROBE_PLACES": places(row)}
        return run_gdb(gdb, program, inputs, out)


def probe(launcher, program, calls, limit):
    """Runs the program under gdb with the probe, started and reached as
    `launcher.start_for_gdb` says; returns the report, with what the program
    printed as "stdout" (which `launcher.printed` may read from elsewhere)."""
    with tempfile.TemporaryDirectory() as directory:
        out = os.path.join(directory, "probe.json")
        stdout = os.path.join(directory, "stdout")
        inputs = {
            "PROBE_MODE": "run",
            "PROBE_CALLS": calls,
            "PROBE_LIMIT": limit,
            "PROBE_PLACES": places(launcher.row),
            "PROBE_STEP": "stub" if launcher.row.get("stub_steps") else "gdb",
            "PROBE_STDOUT": stdout,
        }
        with open(stdout, "wb") as printed:
            started, where = launcher.start_for_gdb(program, printed, directory)
            if started is None:
                return {"error": where}
            inputs["PROBE_START"] = where
            try:
                seen = run_gdb(launcher.gdb(), program, inputs, out, launcher.gdb_settings)
            finally:
                if started is not True:
                    started.kill()
                    started.wait()
        with open(stdout, "rb") as printed:
            seen["stdout"] = printed.read()
    return seen
