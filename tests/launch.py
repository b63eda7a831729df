"""How the suite starts a program: as a shell would, under the emulator of
its target where it has one, and under gdb for the probe."""

import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# A program for another processor runs under its emulator, a command line,
# found once so that a run with an empty environment still finds it.
EMULATOR = shlex.split(os.environ.get("VORNAK_EMULATOR", ""))
if EMULATOR:
    EMULATOR[0] = shutil.which(EMULATOR[0]) or EMULATOR[0]

# Wine keeps its state in a prefix: each build has its own, which CTest sets
# up once before the groups that need it and whose server it alone stops;
# Wine says nothing of its own on standard error.
WINE = bool(EMULATOR) and os.path.basename(EMULATOR[0]) == "wine"
if WINE:
    os.environ.setdefault("WINEPREFIX", os.path.join(os.environ.get("VORNAK_BUILD_DIR", "."),
                                                     "wineprefix"))
    os.environ["WINEDEBUG"] = "-all"
# The gdbserver that runs under Wine, from Debian's gdb-mingw-w64-target.
WINDOWS_GDBSERVER = "/usr/share/win64/gdbserver.exe"

# Traced runs must not trip the leak checker, which refuses to run under
# ptrace; it has nothing to find in a program that allocates nothing.
TRACED_ENV = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")


def as_a_shell_starts_it():
    """Every signal at its default disposition and none blocked, as a shell
    starts a command; Python itself ignores SIGPIPE and SIGXFSZ, and a test
    that let the program inherit that would test a kinder world than users'."""
    for number in range(1, signal.NSIG):
        try:
            signal.signal(number, signal.SIG_DFL)
        except (OSError, ValueError):
            pass  # SIGKILL, SIGSTOP and the C library's own
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


def run(program, args=(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, env=None, before=None, prefix=()):
    """Runs the program, under its emulator if it has one, as a shell would;
    `before` runs in the child just before it, for a case about the start."""
    def child_setup():
        as_a_shell_starts_it()
        if before:
            before()
    return subprocess.run([*prefix, *EMULATOR, program, *args], stdin=stdin,
                          stdout=stdout, stderr=stderr,
                          env=os.environ if env is None else env,
                          preexec_fn=child_setup, timeout=60, check=False)


def wait_for(ready, process, seconds=30):
    """Waits until `ready()` gives something or `process` has ended; returns
    what `ready()` last gave."""
    for _ in range(seconds * 100):
        found = ready()
        if found or process.poll() is not None:
            return found
        time.sleep(0.01)
    return ready()


def gdb_for(row):
    """The gdb that reads this target's machine code."""
    if row["system"] == "Windows":
        return f"{row['triple']}-gdb"
    return "gdb-multiarch" if row["triple"] else "gdb"


def probe_env(row, mode, out, calls, limit, functions):
    return dict(TRACED_ENV, PROBE_MODE=mode, PROBE_OUT=out,
                PROBE_CALLS=" ".join(f"{m},{n}" for m, n in calls),
                PROBE_LIMIT=str(limit), PROBE_FUNCTIONS=" ".join(functions),
                PROBE_PLACES=json.dumps({place: row[place] for place in
                                         ("args", "return_address", "result")}))


def run_gdb(gdb, program, env, out):
    """Runs the probe in gdb; returns what it wrote, or why it wrote nothing."""
    try:
        result = subprocess.run(
            [gdb, "-q", "-nx", "-batch", "-x", os.path.join(HERE, "gdb_probe.py"), program],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env=env, timeout=300, check=False)
        said = result.stdout.decode(errors="replace")
    except subprocess.TimeoutExpired:
        said = f"({gdb} timed out)"
    try:
        with open(out, encoding="utf-8") as report:
            return json.load(report)
    except (OSError, ValueError):
        return {"error": "the probe wrote nothing; gdb said:\n" + said}


def machine_code(program, row, functions=()):
    """The disassembly of the named functions, or else of the routine, read
    from the file by the target's gdb."""
    with tempfile.TemporaryDirectory() as directory:
        out = os.path.join(directory, "probe.json")
        return run_gdb(gdb_for(row), program,
                       probe_env(row, "code", out, (), 0, functions), out)


def start_gdbserver(program, printed, directory):
    """Starts the program under gdbserver under Wine, listening on a port of
    the system's choosing, so that no two tests can race for one, on the
    loopback address by number, since a bare root may resolve no names;
    returns the process and the port, or why there is none."""
    said = os.path.join(directory, "gdbserver.err")
    with open(said, "wb") as errors:
        started = subprocess.Popen([*EMULATOR, WINDOWS_GDBSERVER, "--once", "127.0.0.1:0",
                                    program], stdin=subprocess.DEVNULL, stdout=printed,
                                   stderr=errors, preexec_fn=as_a_shell_starts_it)

    def port():
        with open(said, "rb") as errors:
            return re.search(rb"Listening on port (\d+)", errors.read())

    found = wait_for(port, started, seconds=60)
    if found:
        return started, int(found[1])
    started.kill()
    started.wait()
    with open(said, "rb") as errors:
        return errors.read().decode(errors="replace") or "nothing said", None


def probe(program, row, calls=(), limit=0):
    """Runs the program under gdb with the probe; returns what it saw and printed.

    `calls` replace the operands of the driver's first calls; the run is cut
    short after `limit` entries into the routine. A native program is started
    by gdb itself; an emulated one by its emulator, which waits for gdb on a
    socket of its own, so that no two tests can race for a port; a Windows
    one by gdbserver under Wine.
    """
    with tempfile.TemporaryDirectory() as directory:
        out = os.path.join(directory, "probe.json")
        stdout = os.path.join(directory, "stdout")
        env = probe_env(row, "run", out, calls, limit, ())
        started = None
        with open(stdout, "wb") as printed:
            if WINE:
                started, port = start_gdbserver(program, printed, directory)
                if port is None:
                    return {"error": f"gdbserver under Wine gave no port: {started}"}
                env["PROBE_START"] = f"remote 127.0.0.1:{port}"
            elif EMULATOR:
                socket = os.path.join(directory, "gdb.socket")
                started = subprocess.Popen([*EMULATOR, "-g", socket, program],
                                           stdin=subprocess.DEVNULL, stdout=printed,
                                           stderr=subprocess.DEVNULL, env=TRACED_ENV,
                                           preexec_fn=as_a_shell_starts_it)
                env["PROBE_START"] = f"remote {socket}"
                if not wait_for(lambda: os.path.exists(socket), started):
                    started.kill()
                    started.wait()
                    return {"error": f"{EMULATOR[0]} opened no gdb socket"}
            else:
                env["PROBE_START"] = "native"
                env["PROBE_STDOUT"] = stdout
            try:
                seen = run_gdb(gdb_for(row), program, env, out)
            finally:
                if started:
                    started.kill()
                    started.wait()
        with open(stdout, "rb") as printed:
            seen["stdout"] = printed.read()
    return seen
