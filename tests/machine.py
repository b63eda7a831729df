#!/usr/bin/env python3
"""The README's commands inside an emulated Debian machine
(vornak_suite/images/machine.py)."""

import sys

from vornak_suite.images.machine import main
from vornak_suite.core.commands import run

if __name__ == "__main__":
    run(main, sys.argv[1:])
