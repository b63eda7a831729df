#!/usr/bin/env python3
"""Tests for the built vornak program, run against the real operating system.

usage: vornak_test.py GROUP [PROGRAM] [--case TEXT]
       vornak_test.py --list [GROUP]
       vornak_test.py --configure

GROUP is a group's name, or MODULE:GROUP as CTest names it. tests/README.md
is the suite's map: its layers, its contracts and the path of one case from
its row to the probe and back.
"""

from vornak_suite.core.commands import run
from vornak_suite.run.cli import main

if __name__ == "__main__":
    run(main)
