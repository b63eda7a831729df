"""What configure makes of the groups: its count of them is CTest's, and
where no Python is found, the one test left says what to do."""

import os
import re
import subprocess
import tempfile

from vornak_suite import ROOT


def check_counts(context):
    """Configure's count of groups is CTest's, and the groups it says test
    only the sources are those CTest labels once, which the CI presets but
    default leave out."""
    said = context.configure(context.site)["messages"][0]
    count, once = map(int, re.search(r"with (\d+) groups, (\d+) of them", said).groups())
    ctest = os.path.join(os.path.dirname(context.need("cmake")), "ctest")

    def listed(*options):
        done = subprocess.run(
            [ctest, "--test-dir", context.need("build_dir"), "-N", *options],
            capture_output=True,
            text=True,
            check=True,
        )
        return len(re.findall(r"Test +#\d+: vornak\.", done.stdout))

    found = (listed(), listed("-LE", "once"))
    return [] if found == (count, count - once) else [f"CTest lists {found}: {said}"]


def check_no_python(context):
    """Configured where no Python is found, the one test left says what to
    do and fails, as a failure and not as a match of an error pattern."""
    cmake = context.need("cmake")
    with tempfile.TemporaryDirectory() as build:
        subprocess.run(
            [cmake, "-S", ROOT, "-B", build, "-DPython3_EXECUTABLE=/nonexistent/python3"],
            capture_output=True,
            check=True,
        )
        ctest = os.path.join(os.path.dirname(cmake), "ctest")
        done = subprocess.run(
            [ctest, "--test-dir", build, "--output-on-failure"],
            capture_output=True,
            text=True,
            check=False,
        )
    wanted = ("***Failed", "configure again, or name it with -DPython3_EXECUTABLE=PATH")
    problems = [f"CTest did not say {text!r}" for text in wanted if text not in done.stdout]
    if "regular expression" in done.stdout or done.returncode == 0:
        problems.append(f"CTest said, with status {done.returncode}:\n{done.stdout}")
    return problems
