"""Each case's result as a JUnit report, as pytest's --junitxml writes one:
CTest asks for BUILD/cases/GROUP.xml, beside its own report, which sees the
group alone."""

import os
from typing import NamedTuple, Optional, Sequence


class Result(NamedTuple):
    """A case's name, its problems (empty for a pass), why it cannot apply
    (None where it can) and its seconds."""

    name: str
    problems: Sequence[str] = ()
    why: Optional[str] = None
    seconds: float = 0.0


def write_junit(path, group, results):
    # Here, once the cases are done, not as the group starts.
    import xml.etree.ElementTree as ElementTree

    suite = ElementTree.Element("testsuite", name=f"vornak.{group}", tests=str(len(results)))
    for result in results:
        case = ElementTree.SubElement(
            suite,
            "testcase",
            classname=f"vornak.{group}",
            name=result.name,
            time=f"{result.seconds:.3f}",
        )
        if result.why:
            ElementTree.SubElement(case, "skipped", message=f"not applicable: {result.why}")
        elif result.problems:
            failure = ElementTree.SubElement(case, "failure", message=result.problems[0])
            failure.text = "\n".join(result.problems)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    ElementTree.ElementTree(suite).write(path, encoding="utf-8")
