#!/usr/bin/env python3
"""Tests for the built vornak program, run against the real operating system.

usage: vornak_test.py GROUP [PROGRAM] [--case TEXT]
       vornak_test.py --list [GROUP]
       vornak_test.py --configure

tests/README.md is the suite's map: its layers, its contracts and the path
of one case from its row to the probe and back.
"""

import group_build
import group_routine
import group_runs
import group_suite
from runner import main

GROUPS = group_runs.GROUPS + group_routine.GROUPS + group_build.GROUPS + group_suite.GROUPS

if __name__ == "__main__":
    main(GROUPS, {"controls": sorted(group_routine.source_controls())})
