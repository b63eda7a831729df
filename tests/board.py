#!/usr/bin/env python3
"""A board the suite boots and runs its programs on
(vornak_suite/images/board.py)."""

import sys

from vornak_suite.images.board import main
from vornak_suite.core.commands import run

if __name__ == "__main__":
    run(main, sys.argv[1:])
