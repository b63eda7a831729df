"""What every module of the images does on this host: says a line at once,
runs a command that must succeed, writes a file with its mode, and runs a
command with its output in a log, whose tail says what went wrong."""

import re
import os
import subprocess


def say(text):
    print(text, flush=True)


def run(command, **options):
    return subprocess.run(command, check=True, **options)


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)
    os.chmod(path, mode)


def logged(command, log):
    """Runs `command` with its output in the file `log`, in the C locale, so
    that apt's words can be read; returns its status."""
    with open(log, "wb") as out:
        return subprocess.run(
            command,
            stdin=subprocess.DEVNULL,
            stdout=out,
            stderr=subprocess.STDOUT,
            env=dict(os.environ, LC_ALL="C"),
            check=False,
        ).returncode


def tail(log, lines=40):
    with open(log, encoding="utf-8", errors="replace") as text:
        return "".join(text.readlines()[-lines:])


def socat_word(path):
    """`path` as socat reads it in an address: its special characters (and
    a space, a quote) escaped, so that the folder's name is the name's."""
    return re.sub(r"([\\'\",:!(){}\[\] ])", r"\\\1", path)


def qemu_word(path):
    """`path` as qemu reads it in an option's value, where a comma would
    start the next option's."""
    return path.replace(",", ",,")
