"""Debian's archive as this host's own apt sources name it, so that none is
written here: its address, release and keyring; a booted image's packages
fetched through an apt state of the image's own (this host never gets a
foreign architecture); and the end of a run whose release's archive cannot
give an image what it needs today, which is the archive's breakage and not
vornak's."""

import glob
import json
import os
import re
import subprocess
import time


from vornak_suite.core.commands import Mistake, NotRun
from .shell import logged, run, say, tail


# For a release whose Release file has run out of validity: apt still checks
# every signature, and only the date no longer stops it.
VALIDITY = ("Acquire::Check-Valid-Until", "false")
UNCHECKED_VALIDITY = f'{VALIDITY[0]} "{VALIDITY[1]}"'


def host_archive():
    """The address, release and keyring of the Debian archive this host's
    own apt sources name, so that none is written here."""
    release = None
    with open("/etc/os-release", encoding="utf-8") as about:
        for line in about:
            if line.startswith("VERSION_CODENAME="):
                release = line.split("=", 1)[1].strip().strip('"')
    entries = []
    for path in glob.glob("/etc/apt/sources.list.d/*.sources"):
        with open(path, encoding="utf-8") as sources:
            for stanza in sources.read().split("\n\n"):
                fields = dict(re.findall(r"^([A-Za-z-]+):\s*(.*)$", stanza, re.MULTILINE))
                if fields.get("Enabled", "yes") != "no" and "URIs" in fields:
                    for uri in fields["URIs"].split():
                        entries.append(
                            (uri, fields.get("Suites", "").split(), fields.get("Signed-By"))
                        )
    for path in ["/etc/apt/sources.list", *glob.glob("/etc/apt/sources.list.d/*.list")]:
        if os.path.exists(path):
            with open(path, encoding="utf-8") as sources:
                for line in sources:
                    words = re.sub(r"\[[^]]*\]", "", line).split()
                    if len(words) >= 3 and words[0] == "deb":
                        entries.append((words[1], [words[2]], None))
    for uri, suites, keyring in entries:
        if release in suites:
            return uri, release, keyring or "/usr/share/keyrings/debian-archive-keyring.gpg"
    raise Mistake(f"no apt source of this host names Debian's {release} archive")


def fetch(image, folder, wanted):
    """Downloads `wanted`, with what they depend on, and the image's kernel
    alone, with an apt state of the folder's own. Returns the kernel's
    package and the others."""
    uri, host_release, keyring = host_archive()
    release = image["release"] or host_release
    state = os.path.join(folder, "apt")
    for sub in (
        "etc/apt/preferences.d",
        "var/lib/apt/lists/partial",
        "var/cache/apt/archives/partial",
        "var/lib/dpkg",
        "kernel",
    ):
        os.makedirs(os.path.join(state, sub), exist_ok=True)
    status = os.path.join(state, "var/lib/dpkg/status")
    open(status, "a", encoding="utf-8").close()
    with open(os.path.join(state, "etc/apt/sources.list"), "w", encoding="utf-8") as sources:
        sources.write(f"deb [arch={image['debian']} signed-by={keyring}] {uri} {release} main\n")
    options = [
        f"-oDir={state}",
        f"-oDir::State::status={status}",
        f"-oAPT::Architecture={image['debian']}",
        f"-oAPT::Architectures::={image['debian']}",
        "-oDir::Etc::trustedparts=/etc/apt/trusted.gpg.d",
        "-oDebug::NoLocking=1",
        "-oAPT::Install-Recommends=0",
        # Its folders are this host's root's; apt's own user could not write them.
        "-oAPT::Sandbox::User=root",
    ]
    quiet = {"stdout": subprocess.DEVNULL}
    label = f"{image['name']} {image['kind']}"
    log = os.path.join(folder, "fetch.log")
    # A Release file whose date has run out (as unstable's often has) is
    # taken again with that date not checked, as a root's is: its
    # signatures always are.
    for checked in ([], [f"-o{VALIDITY[0]}={VALIDITY[1]}"]):
        status = logged(["apt-get", *options, *checked, "update"], log)
        # apt can say so and still end with status 0, its lists not updated.
        with open(log, encoding="utf-8", errors="replace") as text:
            expired = re.search(r"^E: Release file for \S+ is expired", text.read(), re.MULTILINE)
        if status == 0 and not expired:
            break
        if not expired:
            archive_failed(folder, label, "its package lists could not be had", log)
    else:
        archive_failed(folder, label, "its package lists could not be had", log)
    options += checked
    got = logged(["apt-get", *options, "install", "-y", "--download-only", *wanted], log)
    if got:
        archive_failed(folder, label, "its packages could not be fetched", log)
    # The kernel's own dependencies (an initramfs generator, kmod, udev) are
    # what installs it on a full system; no image runs them.
    kernel = image["kernel"]
    shown = run(["apt-cache", *options, "depends", kernel], capture_output=True, text=True)
    versioned = re.search(r"^\s*Depends: (linux-image-\S+)$", shown.stdout, re.MULTILINE)
    if versioned:
        kernel = versioned[1]
    # Newer kernels' packages hold the kernel and its modules in two more.
    shown = run(["apt-cache", *options, "depends", kernel], capture_output=True, text=True)
    parts = re.findall(r"^\s*Depends: (linux-(?:binary|modules)-\S+)$", shown.stdout, re.M)
    aside = os.path.join(state, "kernel")
    run(["apt-get", *options, "download", kernel, *parts], cwd=aside, **quiet)
    # What mmdebstrap needs to extract the packages: the same archive.
    archive = f"deb [signed-by={keyring}] {uri} {release} main"
    return (
        sorted(glob.glob(os.path.join(aside, "*.deb"))),
        sorted(glob.glob(os.path.join(state, "var/cache/apt/archives/*.deb"))),
        archive,
    )


# A root whose release's archive cannot be had today exits with this status,
# having written why to FOLDER/not-run.json: the archive's breakage (broken
# dependencies, a package removed mid-transition), not vornak's.
NOT_RUN = 3


def archive_failed(folder, label, what, log):
    """Ends the run: the release's archive could not give the root what it
    needs today, in apt's own words, with the date."""
    words = tail(log)
    when = time.strftime("%Y-%m-%d", time.gmtime())
    with open(os.path.join(folder, "not-run.json"), "w", encoding="utf-8") as out:
        json.dump({"date": when, "what": what, "apt": words}, out)
    say(f"{label}: not run: on {when} {what}:\n{words}")
    raise NotRun()
