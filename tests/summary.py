#!/usr/bin/env python3
"""Every result of a CI run in build-ci/summary.json, its table of presets
by groups and its page (vornak_suite/ci/summary.py)."""

import sys

from vornak_suite.ci.summary import main
from vornak_suite.core.commands import run

if __name__ == "__main__":
    run(main, sys.argv[1:])
