#!/usr/bin/env python3
"""The presets, the toolchain files, the tables of docs/ and CI's workflow,
made from the target table (vornak_suite/ci/targets.py, and the modules
beside it that make each)."""

import sys

from vornak_suite.ci.targets import main
from vornak_suite.core.commands import run

if __name__ == "__main__":
    run(main, sys.argv[1:])
