"""The kinds of image: a machine, a board and a root. Each says what it is
made of and what this host needs for it; a kind that boots also settles
its root, with a first process made of the init script's pieces here, and
assembles what the emulator boots."""

import os
import re
import shutil


from .initramfs import initial, merged_usr
from .readme import readme_packages
from .shell import qemu_word, run, write


# What this host needs for an image it makes and boots, beside its
# emulator: mmdebstrap to extract its packages, ssh and its keys, dropbear's
# to make the image's host key, unshare and ip for the network namespace,
# socat to cross it, zstd for a kernel whose modules are packed with it,
# cpio for the initial file system and tcpdump to read what crossed its
# network.
BOOTED = (
    "openssh-client",
    "dropbear-bin",
    "util-linux",
    "iproute2",
    "socat",
    "zstd",
    "cpio",
    "tcpdump",
    "mmdebstrap",
)


# An initial file system's first lines: busybox is all it has, and its
# applets need /proc to be installed.
BUSYBOX = """#!/bin/busybox sh
/bin/busybox mount -t proc proc /proc
/bin/busybox --install -s
"""
FILE_SYSTEMS = """mount -t sysfs sysfs /sys
# An initial file system that handed over the root brought /dev along.
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
"""
LOAD_MODULES = "for module in $(cat /modules/order); do insmod /modules/$module.ko; done\n"


def network_and_ssh(host):
    """The last lines of an image's first process: loopback, the network card
    the emulator gives it, the ssh server, and nothing more to do."""
    return f"""hostname {host}
busybox ip link set lo up
busybox ip link set eth0 up
busybox ip addr add 10.0.2.15/24 dev eth0
dropbear -r /etc/dropbear/dropbear_ed25519_host_key -E -s -p 22
while :; do sleep 3600; done
"""


# The lines pam-auth-update writes for pam_unix alone, by stack.
PAM_STACKS = {
    kind: (
        f"{kind} [success=1 default=ignore] pam_unix.so{options}\n",
        f"{kind} requisite pam_deny.so\n",
        f"{kind} required pam_permit.so\n",
    )
    for kind, options in (("auth", " nullok"), ("account", ""), ("password", " obscure yescrypt"))
}
PAM_STACKS.update(
    {
        stack: (
            "session [default=1] pam_permit.so\n",
            "session requisite pam_deny.so\n",
            "session required pam_permit.so\n",
            "session required pam_unix.so\n",
        )
        for stack in ("session", "session-noninteractive")
    }
)


class Machine:
    """A full root on a disk where the README's commands run natively."""

    name = "machine"
    memory = "3072"
    # A small machine, as a porter's new processor is.
    cores = "2"
    # Its disk is written by every run, so each run makes it afresh.
    kept = False
    # Its packages are known to its dpkg as installed (images/installed.py).
    registered = True
    # And what cross-builds a package for it, and runs its autopkgtest there.
    host_packages = (
        *BOOTED,
        "e2fsprogs",
        "git",
        "debhelper",
        "dpkg-dev",
        "autopkgtest",
        "g++-aarch64-linux-gnu",
        "g++-riscv64-linux-gnu",
    )
    # Beside what the README names: a userland to run it in, git for the
    # clone, an ssh server (dropbear's crypto library needs libgmp10, which
    # dropbear-bin does not name) and busybox for the initial file system.
    # dpkg, apt, apt-utils and dpkg-dev make it a testbed for a package's
    # autopkgtest, which runs each test through su, and su needs PAM.
    system = (
        "base-files base-passwd bash coreutils dash diffutils findutils grep gzip sed tar "
        "util-linux mount libc-bin hostname procps git dropbear-bin libgmp10 busybox-static "
        "dpkg apt apt-utils dpkg-dev libpam-modules libpam-runtime"
    ).split()

    def packages(self):
        return [*self.system, *readme_packages()]

    def settle(self, root):
        """What the packages' maintainer scripts would have made, and the
        root's own start, which the initial file system hands over to."""
        shared = os.path.join(root, "usr/share/base-passwd")
        for name in ("passwd", "group"):
            shutil.copy(os.path.join(shared, f"{name}.master"), os.path.join(root, "etc", name))
        write(os.path.join(root, "etc/shells"), "/bin/sh\n/bin/bash\n/usr/bin/bash\n")
        # PAM's common stacks, as pam-auth-update makes them of pam_unix alone.
        for stack, lines in PAM_STACKS.items():
            write(os.path.join(root, "etc/pam.d", f"common-{stack}"), "".join(lines))
        if not os.path.lexists(os.path.join(root, "usr/bin/sh")):
            os.symlink("dash", os.path.join(root, "usr/bin/sh"))
        start = "#!/bin/sh\nmount -t proc proc /proc\n" + FILE_SYSTEMS + network_and_ssh(self.name)
        write(os.path.join(root, "sbin/machine-init"), start, 0o755)

    def assemble(self, folder, root, modules):
        """The disk of the root, and an initial file system of busybox and
        the modules, which mounts it."""
        first = os.path.join(folder, "first")
        merged_usr(first)
        shutil.copy(os.path.join(root, "usr/bin/busybox"), os.path.join(first, "usr/bin"))
        write(
            os.path.join(first, "init"),
            BUSYBOX
            + "mount -t devtmpfs devtmpfs /dev\n"
            + LOAD_MODULES
            + """mkdir -p /root
for try in 1 2 3 4 5 6 7 8 9 10; do
  mount -t ext4 /dev/vda /root && break
  sleep 1
done
umount /proc
mount --move /dev /root/dev 2>/dev/null || umount /dev
exec switch_root /root /sbin/machine-init
""",
            0o755,
        )
        initial(first, modules, os.path.join(folder, "initial"))
        shutil.rmtree(first)
        disk = os.path.join(folder, "disk")
        with open(disk, "wb") as image:
            image.truncate(6 << 30)
        run(["mke2fs", "-q", "-t", "ext4", "-d", root, "-F", disk])

    def devices(self, folder):
        return ["-drive", f"file={qemu_word(os.path.join(folder, 'disk'))},format=raw,if=virtio"]


class Board:
    """An initial file system alone, with what the suite asks of a board."""

    name = "board"
    memory = "1024"
    # Four, as most boards have: a board's groups run side by side, each
    # mostly waiting on its own ssh sessions.
    cores = "4"
    # Every run of a board preset boots it, and nothing it does stays.
    kept = True
    registered = False
    host_packages = BOOTED
    # A userland, an ssh server (whose crypto library needs libgmp10, which
    # dropbear-bin does not name), and what the suite asks of a board. Apt
    # brings what they depend on.
    wanted = ("busybox-static", "dropbear-bin", "libgmp10", "gdbserver", "strace")
    # Nothing of these is needed on the board.
    left_out = re.compile(r"^usr/share/(doc|man|info|locale|lintian|bug|bash-completion)/")

    def packages(self):
        return list(self.wanted)

    def settle(self, root):
        """A login's users and shell, and the board's first process."""
        write(os.path.join(root, "etc/passwd"), "root:x:0:0:root:/root:/bin/sh\n")
        write(os.path.join(root, "etc/group"), "root:x:0:\n")
        write(os.path.join(root, "etc/shells"), "/bin/sh\n")
        busybox = os.path.join(root, "usr/bin/busybox")
        if not os.path.exists(busybox):
            os.symlink("/bin/busybox", busybox)
        if not os.path.lexists(os.path.join(root, "usr/bin/sh")):
            os.symlink("busybox", os.path.join(root, "usr/bin/sh"))
        start = BUSYBOX + FILE_SYSTEMS + LOAD_MODULES + network_and_ssh(self.name)
        write(os.path.join(root, "init"), start, 0o755)

    def assemble(self, folder, root, modules):
        initial(root, modules, os.path.join(folder, "initial"), self.left_out)

    def devices(self, folder):
        del folder
        return []


class Root:
    """A Debian root in a folder, of this host's own processor, entered with
    bubblewrap in namespaces of its own."""

    name = "root"
    # Each run makes it afresh, from what the archive has that day.
    kept = False
    registered = False
    # mmdebstrap makes it, in a mount and network namespace that unshare
    # gives it; bubblewrap enters it; git bundles the project for it.
    host_packages = ("mmdebstrap", "util-linux", "bubblewrap", "git")
    # Debian's Essential packages and apt, what every Debian system has.
    variant = "apt"
    # Beside what the README names: git for the clone, and tidy, which the
    # checks of the sources read CI's page with.
    system = ("git", "tidy")

    def packages(self):
        return [*self.system, *readme_packages()]


KINDS = {kind.name: kind for kind in (Machine(), Board(), Root())}
