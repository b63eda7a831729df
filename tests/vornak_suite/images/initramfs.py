"""What the emulator boots an image from: Debian's kernel, unpacked from
its packages aside, with the modules wanted of it, each after what it
depends on, and the initial file system, a newc archive that holds them
and the order to load them in."""

import glob
import gzip
import lzma
import os
import re
import shutil
import subprocess


from vornak_suite.core.commands import Mistake
from .shell import run, write


def merged_usr(root):
    """/bin, /sbin and /lib as links into /usr, as Debian has them."""
    os.makedirs(os.path.join(root, "usr"))
    for folder in ("bin", "sbin", "lib"):
        os.makedirs(os.path.join(root, "usr", folder))
        os.symlink(f"usr/{folder}", os.path.join(root, folder))


def unpack(debs, root):
    """Unpacks the packages into `root` as files alone: the kernel's, which
    is read from them, and whose own dependencies (an initramfs generator,
    kmod, udev), which mmdebstrap's extract would bring, install it on a
    full system and no image runs."""
    merged_usr(root)
    for deb in debs:
        tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE)
        run(["tar", "-x", "--keep-directory-symlink", "-C", root], stdin=tar.stdout)
        if tar.wait():
            raise Mistake(f"cannot unpack {deb}")


def module_bytes(path):
    """A module as the kernel takes it, uncompressed, since busybox's insmod
    may not read a compressed one."""
    if path.endswith(".xz"):
        with lzma.open(path) as packed:
            return packed.read()
    if path.endswith(".zst"):
        return run(["zstd", "-dc", path], capture_output=True).stdout
    with open(path, "rb") as module:
        return module.read()


def depends(content):
    """What a module needs loaded before it, from its own information, since
    no depmod has run."""
    listed = re.search(rb"depends=([^\0]*)\0", content)
    return (
        [name.replace("-", "_") for name in listed[1].decode().split(",") if name] if listed else []
    )


def kernel_and_modules(debs, folder, wanted):
    """Unpacks the kernel's packages aside; writes the kernel to FOLDER/kernel
    and returns the `wanted` modules it has (not those built in), each after
    what it depends on, as (name, content)."""
    aside = os.path.join(folder, "kernel-root")
    unpack(debs, aside)
    found = {}
    for path in glob.glob(os.path.join(aside, "usr/lib/modules/*/kernel/**/*.ko*"), recursive=True):
        name = re.sub(r"\.ko(\.xz|\.zst)?$", "", os.path.basename(path)).replace("-", "_")
        found[name] = path
    order, contents = [], {}

    def need(name):
        if name in contents or name not in found:
            return
        contents[name] = module_bytes(found[name])
        for first in depends(contents[name]):
            need(first)
        order.append(name)

    for name in wanted:
        need(name)
    kernel = sorted(
        glob.glob(os.path.join(aside, "boot/vmlinu*"))
        + glob.glob(os.path.join(aside, "usr/lib/modules/*/vmlinu*"))
    )[-1]
    with open(kernel, "rb") as packed:
        image = packed.read()
    if image[:2] == b"\x1f\x8b":
        # Not every emulator unpacks a compressed kernel itself.
        image = gzip.decompress(image)
    with open(os.path.join(folder, "kernel"), "wb") as out:
        out.write(image)
    shutil.rmtree(aside)
    return [(name, contents[name]) for name in order]


def initial(root, modules, path, left_out=None):
    """The initial file system at `path`, a newc archive as the kernel
    unpacks it at start: the root without what `left_out` matches, with the
    modules in /modules and the order to load them in."""
    for folder in ("proc", "sys", "dev", "modules"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    for name, content in modules:
        with open(os.path.join(root, "modules", f"{name}.ko"), "wb") as out:
            out.write(content)
    write(os.path.join(root, "modules/order"), "".join(f"{name}\n" for name, _ in modules))
    names = []
    for folder, subfolders, files in os.walk(root):
        place = os.path.relpath(folder, root)
        kept = [
            name
            for name in subfolders + files
            if not (left_out and left_out.match(os.path.normpath(f"{place}/{name}") + "/"))
        ]
        names += [os.path.normpath(f"{place}/{name}") for name in kept]
        subfolders[:] = [name for name in subfolders if name in kept]
    with open(path, "wb") as out:
        run(
            ["cpio", "--quiet", "-o", "-H", "newc", "-R", "0:0", "--reproducible"],
            cwd=root,
            input="\n".join(names).encode(),
            stdout=out,
        )
