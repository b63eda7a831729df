"""Makes a machine or a board in a folder: its packages fetched and
extracted into a root, the root settled for an ssh login, and the kernel,
the initial file system and a machine's disk assembled from it; and the
record making leaves, by which a kind that keeps its image makes it once
for the same packages and the same builder."""

import hashlib
import json
import os
import shutil


from vornak_suite.core.commands import Mistake
from .archive import UNCHECKED_VALIDITY, fetch
from .images import of_kind
from .initramfs import kernel_and_modules
from . import installed
from .kinds import KINDS
from .shell import logged, run, tail, write
from .ssh import host_alias


def extract(image, debs, root, folder, archive):
    """Extracts the packages fetched, every one a file here, into the root
    with mmdebstrap's extract variant, /usr merged as Debian has it; no
    maintainer script runs, so what they would make is made by hand."""
    release = archive.split()[-2]
    log = os.path.join(folder, "extract.log")
    command = [
        "mmdebstrap",
        "--quiet",
        "--variant=extract",
        f"--architectures={image['debian']}",
        "--hook-dir=/usr/share/mmdebstrap/hooks/merged-usr",
        # The packages are the files fetch() has checked, lists, dates and
        # signatures: the lists mmdebstrap reads again only resolve them.
        "--aptopt=" + UNCHECKED_VALIDITY,
        # One a file: mmdebstrap takes a list of them as one path.
        *(f"--include={deb}" for deb in debs),
        release,
        root,
        archive,
    ]
    # Its mounts, if it makes any, in a namespace of their own.
    if logged(["unshare", "--mount", "--fork", *command], log):
        raise Mistake(
            f"{image['name']} {image['kind']}: mmdebstrap could not extract its packages:"
            f"\n{tail(log)}"
        )


def settle(root, host, key):
    """What every image's root needs for its name and an ssh login."""
    write(os.path.join(root, "etc/hostname"), f"{host}\n")
    write(os.path.join(root, "etc/hosts"), f"127.0.0.1 localhost {host}\n")
    write(os.path.join(root, "root/.ssh/authorized_keys"), key, 0o600)
    os.chmod(os.path.join(root, "root/.ssh"), 0o700)
    os.chmod(os.path.join(root, "root"), 0o700)
    for folder in ("proc", "sys", "dev", "tmp", "run"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)


def host_key(image, root, folder):
    """The image's ssh host key, made with it, and what ssh knows it by in
    FOLDER/known_hosts, which ssh checks at every login: what answers
    through the relay is this image or nothing."""
    private = os.path.join(root, "etc/dropbear/dropbear_ed25519_host_key")
    os.makedirs(os.path.dirname(private), exist_ok=True)
    run(["dropbearkey", "-t", "ed25519", "-f", private], capture_output=True)
    said = run(["dropbearkey", "-y", "-f", private], capture_output=True, text=True)
    public = next(line for line in said.stdout.splitlines() if line.startswith("ssh-ed25519 "))
    kind, key = public.split()[:2]
    write(os.path.join(folder, "known_hosts"), f"{host_alias(image['kind'])} {kind} {key}\n")


# Every module whose code makes, enters or boots an image, in a fixed order:
# what an image is follows from all of them, so a change to any one is
# another builder.
MAKERS = (
    "images",
    "kinds",
    "readme",
    "shell",
    "archive",
    "initramfs",
    "making",
    "roots",
    "ssh",
    "emulator",
    "boot",
    "capture",
    "installed",
)


def builder():
    """The digest of MAKERS' modules, each by its name and its bytes, in
    their order: an image made by another builder is made again."""
    digest = hashlib.sha256()
    here = os.path.dirname(os.path.abspath(__file__))
    for name in MAKERS:
        with open(os.path.join(here, f"{name}.py"), "rb") as source:
            text = source.read()
        digest.update(f"{name}.py {len(text)}\n".encode())
        digest.update(text)
    return digest.hexdigest()


def made_here(folder):
    """The image made in `folder`, by the record that making it left."""
    with open(os.path.join(folder, "made.json"), encoding="utf-8") as stamp:
        kind, name = json.load(stamp)["image"]
    return of_kind(kind)[name]


def record(image):
    """What making `image` leaves in its folder: which image, from which
    packages, by which builder."""
    return {
        "image": [image["kind"], image["name"]],
        "packages": [*KINDS[image["kind"]].packages(), image["kernel"]],
        "builder": builder(),
    }


def made_before(image, folder):
    """Whether FOLDER holds `image` as `make` would make it now."""
    try:
        with open(os.path.join(folder, "made.json"), encoding="utf-8") as before:
            return json.load(before) == record(image)
    except (OSError, ValueError):
        return False


def make(image, folder):
    """Makes the image in FOLDER: its kernel, its initial file system and, for
    a machine, its disk. A kind that keeps its image makes it once for the
    same packages and builder. Returns how many packages it took, or None
    when it was made before."""
    kind = KINDS[image["kind"]]
    if kind.kept and made_before(image, folder):
        return None
    wanted = kind.packages()
    shutil.rmtree(folder, ignore_errors=True)
    # It holds the image's keys, and the socket its ssh is relayed through.
    os.makedirs(folder, mode=0o700)
    kernel, debs, archive = fetch(image, folder, wanted)
    key = os.path.join(folder, "key")
    run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", host_alias(image["kind"]), "-f", key])
    root = os.path.join(folder, "root")
    extract(image, debs, root, folder, archive)
    with open(key + ".pub", encoding="utf-8") as public:
        settle(root, kind.name, public.read())
    host_key(image, root, folder)
    kind.settle(root)
    if kind.registered:
        installed.register(root, debs)
    modules = kernel_and_modules(kernel, folder, image["modules"])
    kind.assemble(folder, root, modules)
    shutil.rmtree(root)
    shutil.rmtree(os.path.join(folder, "apt", "var", "cache"), ignore_errors=True)
    shutil.rmtree(os.path.join(folder, "apt", "kernel"), ignore_errors=True)
    with open(os.path.join(folder, "made.json"), "w", encoding="utf-8") as out:
        json.dump(record(image), out)
    return len(debs) + 1
