#!/usr/bin/env python3
"""The README's commands in a root of a newer Debian release
(vornak_suite/images/root.py)."""

import sys

from vornak_suite.images.root import main
from vornak_suite.core.commands import run

if __name__ == "__main__":
    run(main, sys.argv[1:])
