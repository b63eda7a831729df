"""Every command the README and docs/ tell a reader to type runs as written:
each shell block of a page, in a fresh clone, after the blocks before it
(the README's first, then docs/ in order, as a reader goes). A block that
cannot run here is marked on the line before it, with the reason:

    <!-- not run: REASON -->   it needs what no check has (root, a board)
    <!-- in CI: REASON -->     it runs in CI's own step, .ci/docs, being long

and is said so, never passed."""

import atexit
import glob
import os
import re
import shutil
import subprocess
import tempfile
from typing import NamedTuple

from vornak_suite import ROOT
from vornak_suite.core import waits

FENCE = "```sh"
MARK = re.compile(r"^<!-- (not run|in CI): (.+) -->$")


class Block(NamedTuple):
    page: str  # its path in the repository
    line: int  # the line of its fence
    text: str
    mark: str = ""  # "", "not run" or "in CI"
    why: str = ""


def pages():
    """The README, then docs/ in order: those there are (a copy of the
    project's code alone, as the porters' cases make, has none)."""
    found = sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))
    if os.path.isfile(os.path.join(ROOT, "README.md")):
        found.insert(0, os.path.join(ROOT, "README.md"))
    return [os.path.relpath(path, ROOT) for path in found]


def blocks(page):
    """The shell blocks of `page`, in order, with their marks."""
    with open(os.path.join(ROOT, page), encoding="utf-8") as text:
        lines = text.read().splitlines()
    found, at = [], 0
    while at < len(lines):
        if lines[at].strip() == FENCE:
            end = next(i for i in range(at + 1, len(lines)) if lines[i].startswith("```"))
            marked = MARK.match(lines[at - 1].strip()) if at else None
            found.append(
                Block(
                    page,
                    at + 1,
                    "\n".join(lines[at + 1 : end]) + "\n",
                    marked[1] if marked else "",
                    marked[2] if marked else "",
                )
            )
            at = end
        at += 1
    return found


class Reader:
    """A fresh clone of the project's committed tree, where a reader types
    the blocks, page after page, its HOME a folder of its own; `in_ci`
    where the blocks marked for CI's own step run too."""

    def __init__(self, in_ci):
        self.in_ci = in_ci
        self.scratch = tempfile.mkdtemp(prefix="vornak-docs-")
        # It goes with the group's run, however that ends.
        atexit.register(shutil.rmtree, self.scratch, True)
        self.clone = os.path.join(self.scratch, "vornak")
        self.home = os.path.join(self.scratch, "home")
        os.mkdir(self.home)
        subprocess.run(
            ["git", "clone", "-q", "--shared", ROOT, self.clone], check=True, capture_output=True
        )
        self.typed = 0  # how many of BLOCKS the reader has come through

    def type(self, block):
        """Runs the block as a reader's shell would, stopping at its first
        failure; returns what is wrong, or []."""
        try:
            done = subprocess.run(
                ["bash", "-e", "-o", "pipefail", "-c", block.text],
                cwd=self.clone,
                env=dict(os.environ, HOME=self.home),
                stdin=subprocess.DEVNULL,
                capture_output=True,
                text=True,
                timeout=waits.DOCS_BLOCK.seconds,
                check=False,
            )
        except subprocess.TimeoutExpired:
            return [f"still running after {waits.DOCS_BLOCK.seconds} s"]
        if done.returncode == 0:
            return []
        said = (done.stdout + done.stderr).strip().splitlines()[-12:]
        return [f"status {done.returncode}:\n" + "\n".join(said)]

    def through(self, index):
        """Types every block before BLOCKS[index] that runs here, once
        each and in order, then that one; returns what is wrong."""
        while self.typed < index:
            before = BLOCKS[self.typed]
            self.typed += 1
            if not unrunnable(before, self.in_ci):
                failed = self.type(before)
                if failed:
                    return [f"{before.page} line {before.line}, before it, failed: {failed[0]}"]
        self.typed = index + 1
        return self.type(BLOCKS[index])


def unrunnable(block, in_ci):
    """Why the block does not run here, or "": where `in_ci` is false, the
    blocks marked for CI's own step are left to it."""
    if block.mark == "not run":
        return f"not run: {block.why}"
    if block.mark == "in CI" and not in_ci:
        return f"run in CI's own step (.ci/docs, VORNAK_DOCS_IN_CI=ON): {block.why}"
    return ""


BLOCKS = [block for page in pages() for block in blocks(page)]
# The one reader of a group's run.
READERS = {}


class Typed(NamedTuple):
    name: str
    index: int

    def cannot_apply(self, launcher):
        return unrunnable(BLOCKS[self.index], launcher.site.docs_in_ci) or None


def case_name(block):
    first = block.text.splitlines()[0]
    return f"{block.page} line {block.line} runs as written: {first[:60]}"


TYPED = [Typed(case_name(block), index) for index, block in enumerate(BLOCKS)]


def check_typed(context, case):
    """A block of the docs runs as written, in a fresh clone, after every
    block before it that runs here."""
    if "one" not in READERS:
        READERS["one"] = Reader(bool(context.site.docs_in_ci))
    return READERS["one"].through(case.index)
