"""What a board sends back of a run's files, read as it is sent: by
coreutils' wc or busybox's, for several files or one or none, and a
record that no run's files make said to be wrong, not misread."""

import os
import subprocess
import tempfile

from vornak_suite.launchers.base import Fault
from vornak_suite.launchers.remote import frames, framed

# What a board may send back, and the files it stands for (None: refused).
SENT = [
    (
        "coreutils' wc, several files, one of them empty",
        b"      2 status\n     12 descriptor1\n      0 descriptor2\n     14 total\n\n"
        b"0\n          0\n",
        {"status": b"0\n", "descriptor1": b"          0\n", "descriptor2": b""},
    ),
    ("busybox's wc, one file", b"2 status\n\n0\n", {"status": b"0\n"}),
    ("nothing left", b"", {}),
    ("a file of empty lines", b"4 stdout\n\n\n\n\nx", {"stdout": b"\n\n\nx"}),
    ("a terminal's line ends", b"2 status\r\n\r\n0\r\n", None),
    ("wc's complaint", b"wc: status: No such file or directory\n\n", None),
]


def check_frames(context):
    del context
    problems = []
    for what, data, wanted in SENT:
        try:
            found = frames(data)
        except Fault:
            found = None
        if found != wanted:
            problems.append(f"{what}: read as {found}, not {wanted}")
    return problems


def check_framed(context):
    """The words `framed` gives, run by this machine's sh among a run's
    files, come back as those files, the missing one left out."""
    del context
    files = {"status": b"0\n", "descriptor1": b"     40\n\n", "descriptor2": b""}
    with tempfile.TemporaryDirectory() as folder:
        for name, text in files.items():
            with open(os.path.join(folder, name), "wb") as made:
                made.write(text)
        sent = subprocess.run(
            ["sh", "-c", framed(b"status descriptor1 descriptor2 strace.log").decode()],
            cwd=folder,
            capture_output=True,
            check=False,
        )
    found = frames(sent.stdout)
    return [] if found == files else [f"sent {sent.stdout!r}, read as {found}, not {files}"]
