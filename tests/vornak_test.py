#!/usr/bin/env python3
"""Tests for the built vornak program, run against the real operating system.

usage: vornak_test.py GROUP [PROGRAM] [--case NAME_OR_PATTERN]
       vornak_test.py --list [GROUP]
       vornak_test.py --configure

The suite in three layers; tests/README.md is the map, with the path of one
case from its row to the probe and back.

- What is checked: the groups, each a table of named cases and one check
  (group_runs.py, group_routine.py, group_build.py), run by runner.py; what
  the program must write is derived in expected.py, verdicts they share are
  in verdicts.py.
- Where it runs: the launchers behind one interface (launcher.py), one
  module each (native.py, emulated.py, wine.py, node.py, semihosted.py,
  remote.py), picked by the target row in launchers.py; the stream kinds a
  case can name, and how each launcher makes them, in streams.py.
- Which target: the rows in target_table.py, the native configurations
  beside them in configurations.py, what targets.py makes from both, and the
  Debian images of machines and boards in images.py.

The two contracts: settings.py, what configure hands the suite; and
probe_contract.py, what the probes (gdb_probe.py, wasm_probe.mjs) are handed
and the report they give back.
"""

import group_build
import group_routine
import group_runs
from runner import main

GROUPS = group_runs.GROUPS + group_routine.GROUPS + group_build.GROUPS

if __name__ == "__main__":
    main(GROUPS, {"controls": sorted(group_routine.source_controls())})
