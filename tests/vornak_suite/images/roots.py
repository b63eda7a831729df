"""A root: a Debian root of this host's own processor in a folder, made by
mmdebstrap from the release's lists and packages, fetched here with the
root's own apt state, then installed in mount and network namespaces of its
own with no network; `enter` runs a command in it with bubblewrap, in such
namespaces with loopback alone."""

import glob
import json
import os
import re
import shutil
import subprocess
import time


from vornak_suite.core.commands import Mistake
from .archive import UNCHECKED_VALIDITY, archive_failed, host_archive
from .kinds import KINDS
from .readme import HANDED
from .shell import logged, run, write


# Where a root's apt keeps its package lists and the packages it fetched.
LISTS = "var/lib/apt/lists"
ARCHIVES = "var/cache/apt/archives"


def mounted_under(folder):
    """What this mount namespace has mounted at or below `folder`."""
    with open("/proc/self/mountinfo", encoding="utf-8") as table:
        points = [line.split()[4] for line in table]
    return [point for point in points if point == folder or point.startswith(folder + "/")]


def size_of(folder):
    """The bytes of every file below `folder`, each hard link once."""
    seen, total = set(), 0
    for place, _, files in os.walk(folder):
        for name in files:
            status = os.lstat(os.path.join(place, name))
            if (status.st_dev, status.st_ino) not in seen:
                seen.add((status.st_dev, status.st_ino))
                total += status.st_size
    return total


def mmdebstrap(image, folder, packages, *options):
    """mmdebstrap for the root of `image` in FOLDER/root, with `packages`,
    from the archive this host's apt sources name, its signatures checked
    with that archive's keyring alone (an empty folder in place of this
    host's other keys)."""
    uri, _, keyring = host_archive()
    return [
        "mmdebstrap",
        f"--architectures={image['debian']}",
        "--components=main",
        f"--keyring={keyring}",
        f"--keyring={untrusted(folder)}",
        *options,
        *([f"--include={','.join(packages)}"] if packages else []),
        image["release"],
        os.path.join(folder, "root"),
        uri,
    ]


def untrusted(folder):
    """An empty folder of keys, in place of the ones this host trusts."""
    path = os.path.join(folder, "no-keys")
    os.makedirs(path, exist_ok=True)
    return path


def root_lists(image, folder, root):
    """The release's package lists, in the root's own apt state, which
    mmdebstrap sets up with nothing installed yet (its mounts, if it makes
    any, in a namespace of their own). Returns mmdebstrap's options that the
    root keeps, and the date its Release file was valid until, where that
    has passed, else None."""
    label = f"{image['name']} root"
    log = os.path.join(folder, "lists.log")
    for options in ([], [f"--aptopt={UNCHECKED_VALIDITY}"]):
        shutil.rmtree(root, ignore_errors=True)
        command = mmdebstrap(image, folder, (), "--variant=custom", "--skip=cleanup/apt", *options)
        if logged(["unshare", "--mount", "--fork", *command], log) == 0:
            return options, valid_until(root) if options else None
        with open(log, encoding="utf-8", errors="replace") as text:
            if not re.search(r"^E: Release file for \S+ is expired", text.read(), re.MULTILINE):
                break
    archive_failed(folder, label, "its package lists could not be had", log)


def valid_until(root):
    """When the root's Release file stopped being valid."""
    for path in glob.glob(os.path.join(root, LISTS, "*Release")):
        with open(path, encoding="utf-8", errors="replace") as release:
            found = re.search(r"^Valid-Until: (.+)$", release.read(), re.MULTILINE)
        if found:
            return found[1]
    return "a date that has passed"


def apt_config(image, folder, root):
    """An apt configuration of the root's own state alone, as mmdebstrap
    gives its apt from outside the root: this host's configuration is not
    read, and its keyring alone is trusted."""
    _, _, keyring = host_archive()
    path = os.path.join(folder, "apt.conf")
    write(
        path,
        f'Apt::Architecture "{image["debian"]}";\n'
        f'Apt::Architectures "{image["debian"]}";\n'
        f'Dir "{root}";\n'
        f'Dir::State::Status "{root}/var/lib/dpkg/status";\n'
        f'Dir::Etc::Trusted "{keyring}";\n'
        f'Dir::Etc::TrustedParts "{untrusted(folder)}";\n'
        # As mmdebstrap installs: what is named and what it depends on.
        'APT::Install-Recommends "false";\n'
        # The root's folders are this host's root's; apt's own user may not
        # reach them.
        'APT::Sandbox::User "root";\n',
    )
    return path


def package_names(config):
    """Every package the root's lists hold, by name."""
    shown = run(
        ["apt-cache", "pkgnames"],
        env=dict(os.environ, APT_CONFIG=config),
        capture_output=True,
        text=True,
    )
    return set(shown.stdout.split())


def make_root(image, folder, more=None):
    """Makes the root of `image` in FOLDER/root: the release's lists and
    packages fetched here, then installed by mmdebstrap in a mount and
    network namespace with no network. `more`, given every package name the
    lists hold, names packages to install beside the kind's. Returns what it
    took: the packages, their sizes and the times of each step."""
    kind = KINDS[image["kind"]]
    label = f"{image['name']} root"
    host = run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    if host != image["debian"]:
        raise Mistake(
            f"{label}: a root of {image['debian']} runs only on such a host, not on {host}"
        )
    folder = os.path.abspath(folder)
    left = mounted_under(folder)
    if left:
        raise Mistake(f"{label}: still mounted in {folder}: {', '.join(left)}")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    root = os.path.join(folder, "root")
    took = {}

    start = time.monotonic()
    options, took["expired"] = root_lists(image, folder, root)
    # Installing, mmdebstrap makes the device nodes again, and would stop
    # at the first it found made.
    shutil.rmtree(os.path.join(root, "dev"))
    config = apt_config(image, folder, root)
    names = package_names(config)
    wanted = [*kind.packages(), *(more(names) if more else [])]
    log = os.path.join(folder, "fetch.log")
    # Every package that mmdebstrap's variant and `wanted` need, with what
    # they depend on; nothing is fetched once inside the namespace.
    fetching = ["apt-get", "install", "--download-only", "--yes", "?essential", "apt", *wanted]
    with open(log, "wb") as out:
        fetched = subprocess.run(
            fetching,
            stdin=subprocess.DEVNULL,
            stdout=out,
            stderr=subprocess.STDOUT,
            env=dict(os.environ, APT_CONFIG=config, LC_ALL="C"),
            check=False,
        )
    if fetched.returncode:
        archive_failed(folder, label, "its packages could not be fetched", log)
    debs = glob.glob(os.path.join(root, ARCHIVES, "*.deb"))
    took["packages"] = len(debs)
    took["fetched"] = sum(os.path.getsize(deb) for deb in debs)
    took["fetch"] = time.monotonic() - start

    start = time.monotonic()
    log = os.path.join(folder, "mmdebstrap.log")
    command = mmdebstrap(
        image,
        folder,
        wanted,
        f"--variant={kind.variant}",
        # Over the lists and packages fetched above, which it keeps until
        # it has installed them, then drops; the lists stay, to say what the
        # root was made from.
        "--skip=check/empty",
        "--skip=update",
        "--skip=essential/unlink",
        "--skip=cleanup/apt/lists",
        # A root is made for runs of the suite and made again at will: dpkg
        # need not sync every file it unpacks, here or in what the root
        # installs later.
        "--dpkgopt=force-unsafe-io",
        *options,
    )
    if logged(["unshare", "--mount", "--net", "--fork", *command], log):
        archive_failed(folder, label, "its packages could not be installed", log)
    took["install"] = time.monotonic() - start

    # A root's name, and no DNS: nothing inside reaches beyond loopback.
    write(os.path.join(root, "etc/hostname"), f"{image['name']}\n")
    write(os.path.join(root, "etc/hosts"), f"127.0.0.1 localhost {image['name']}\n")
    if os.path.lexists(os.path.join(root, "etc/resolv.conf")):
        os.unlink(os.path.join(root, "etc/resolv.conf"))
    took["unpacked"] = size_of(root)
    with open(os.path.join(folder, "made.json"), "w", encoding="utf-8") as out:
        json.dump({"image": [image["kind"], image["name"]], "packages": wanted, "took": took}, out)
    return took


def enter(folder, command):
    """The command line that runs the shell command `command` as root's login
    would, in the root made in FOLDER, with no privilege of the host's:
    bubblewrap gives it a user namespace where it is root over the root's
    files alone, with every capability dropped, and namespaces of its own
    for mounts, processes, the network (loopback alone, up), its name and
    its IPC; and over the device nodes mmdebstrap made, the file systems a
    system has: a /proc, a /dev with a terminal's own instance of devpts,
    shared memory and an empty /tmp. Its environment is a login's, and what
    HANDED names."""
    environment = {
        "HOME": "/root",
        "USER": "root",
        "LOGNAME": "root",
        "SHELL": "/bin/bash",
        "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        **{name: os.environ[name] for name in HANDED if name in os.environ},
    }
    return [
        "bwrap",
        "--bind",
        os.path.join(os.path.abspath(folder), "root"),
        "/",
        "--proc",
        "/proc",
        "--dev",
        "/dev",
        "--tmpfs",
        "/dev/shm",
        "--tmpfs",
        "/tmp",
        "--unshare-user",
        "--uid",
        "0",
        "--gid",
        "0",
        "--cap-drop",
        "ALL",
        "--unshare-pid",
        "--unshare-net",
        "--unshare-ipc",
        "--unshare-uts",
        "--die-with-parent",
        # Where a login starts.
        "--chdir",
        "/root",
        "--clearenv",
        *(word for name, value in environment.items() for word in ("--setenv", name, value)),
        "/bin/bash",
        "-c",
        command,
    ]
