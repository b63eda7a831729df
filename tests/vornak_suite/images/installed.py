"""What dpkg and apt are told of a root whose packages were extracted, not
installed (mmdebstrap's extract variant, for a processor this host cannot
run): each package as installed, its files listed, so that dpkg and apt in
the booted machine install a package on them as on any Debian system, as
autopkgtest's testbed does."""

import os
import subprocess

from .shell import write

# apt drops to its own user, which only apt's maintainer script makes.
APT_CONFIGURATION = 'APT::Sandbox::User "root";\n'


def control(deb):
    return subprocess.run(
        ["dpkg-deb", "--field", deb], capture_output=True, text=True, check=True
    ).stdout


def files(deb):
    """The paths the package puts in place, as dpkg lists them: /. first."""
    listed = subprocess.run(
        ["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True
    ).stdout
    names = subprocess.run(
        ["tar", "-t"], input=listed, capture_output=True, check=True
    ).stdout.decode(errors="surrogateescape")
    paths = ["/" + name.lstrip("./").rstrip("/") for name in names.splitlines()]
    return ["/." if path == "/" else path for path in paths]


def register(root, debs):
    """Records each of `debs`, extracted into `root`, in its dpkg database
    as installed, beside what is there."""
    database = os.path.join(root, "var/lib/dpkg")
    entries = []
    for deb in debs:
        fields = control(deb).rstrip("\n").splitlines()
        # The status line goes after the package's name, as dpkg writes it.
        entries.append("\n".join([fields[0], "Status: install ok installed", *fields[1:]]))
        value = {
            line.split(":", 1)[0]: line.split(":", 1)[1].strip()
            for line in fields
            if ":" in line and not line.startswith(" ")
        }
        # dpkg names a package that may be installed for several
        # architectures at once by its architecture too.
        name = package = value["Package"]
        if value.get("Multi-Arch") == "same":
            name = f"{package}:{value['Architecture']}"
        write(os.path.join(database, "info", f"{name}.list"), "\n".join(files(deb)) + "\n")
    with open(os.path.join(database, "status"), "a", encoding="utf-8") as status:
        status.write("\n" + "\n\n".join(entries) + "\n")
    write(os.path.join(root, "etc/apt/apt.conf.d/50vornak-sandbox"), APT_CONFIGURATION)
    for folder in ("var/lib/apt/lists/partial", "var/cache/apt/archives/partial"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
