"""Every VORNAK_ variable the suite reads is a fact of a build's Site, read
through it, and every fact of Site is read."""

import re

from vornak_suite.core import site as facts

from .own_files import sources


# A read of a VORNAK_ variable around the build's facts.
AROUND = re.compile(r"(environ(\.get)?\s*[\[(]|getenv\()\s*[\"']VORNAK_")
SITE_FILE = "vornak_suite/core/site.py"


def check_site_reads(context):
    """Every VORNAK_ variable the suite reads is a fact of Site, read through
    it, and every fact is read somewhere, as an attribute of a Site or by
    `need`: a misspelt one fails here, and so does one configure writes for
    nothing."""
    del context
    problems, code = [], ""
    for name, text in sources(".py").items():
        for number, line in enumerate(text.splitlines(), start=1):
            if name != SITE_FILE and AROUND.search(line):
                problems.append(f"{name}:{number} reads a VORNAK_ variable around Site")
        if name != SITE_FILE:
            code += text
    for one in facts.facts():
        read = rf"\.{one.field}\b|need\(\"{one.field}\"\)"
        if not re.search(read, code):
            problems.append(f"Site has {one.field} ({one.name}), which nothing reads")
    return problems
