"""The suite's layers, a folder each (tests/README.md's map has a line for
each), and the layers each may import. Importing this puts every layer on
the path, so that a module is imported by its name from any folder; the
`suite` group checks that the imports keep to LAYERS."""

import os
import sys

TESTS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TESTS)

# Each layer, and the layers below it that its modules may import: imports
# run one way, from what is checked down to the shared core.
LAYERS = {
    "groups": ("ci", "images", "table", "launchers", "probe", "core"),
    "ci": ("images", "table", "launchers", "core"),
    "images": ("table", "launchers", "core"),
    "table": ("core",),
    "launchers": ("probe", "core"),
    "probe": ("core",),
    "core": (),
}

for layer in reversed(LAYERS):
    if os.path.join(TESTS, layer) not in sys.path:
        sys.path.insert(1, os.path.join(TESTS, layer))
