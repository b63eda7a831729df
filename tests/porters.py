#!/usr/bin/env python3
"""Toolchain files as porters write them, each proven to be taken as its
row (vornak_suite/table/porters.py)."""

import sys

from vornak_suite.table.porters import main
from vornak_suite.core.commands import run

if __name__ == "__main__":
    run(main, sys.argv[1:])
