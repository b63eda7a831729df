"""Boots an image made in a folder and powers it off: emulator.py's
`serve`, started in a network namespace of its own, its ssh login waited
for, and at power-off what crossed its network said and checked."""

import os
import subprocess
import time


from vornak_suite.core import folders, processes, waits
from vornak_suite import module_command
from vornak_suite.core.commands import Mistake
from . import emulator
from .capture import beyond_own_network, flows
from .making import made_here
from .shell import say
from .ssh import ssh_command, ssh_config


def left_running(folder, label):
    """Ends an image a run before left booted in `folder` (one stopped
    before its power-off): its relay would answer the new boot's first
    login, and the tests would run on it, with whatever it had left behind."""
    try:
        with open(os.path.join(folder, "serve.pid"), encoding="utf-8") as saved:
            pid = int(saved.read())
    except (OSError, ValueError):
        return
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as line:
            ours = folder.encode() in line.read().split(b"\0")
    except OSError:
        ours = False
    if ours and not ended(pid):
        say(f"{label}: one booted before in {folder} was still up; it is ended first")
        os.killpg(pid, 9)
        deadline = time.monotonic() + waits.POWER_OFF.seconds
        while not ended(pid) and time.monotonic() < deadline:
            time.sleep(0.1)
    forget(folder, pid)


def forget(folder, pid):
    """Removes the record of the boot `pid` in `folder`: not another's that
    a boot in the same folder wrote meanwhile, nor one already removed by
    the boot that ended this one."""
    saved = os.path.join(folder, "serve.pid")
    try:
        with open(saved, encoding="utf-8") as record:
            if record.read().strip() != str(pid):
                return
        os.unlink(saved)
    except FileNotFoundError:
        pass


def network_of_its_own():
    """How the emulator is given a network namespace of its own: in a user
    namespace of this user's, where it is root over that network alone;
    or, where the kernel allows no such namespace, as root."""
    mine = ["unshare", "--user", "--map-root-user", "--net"]
    tried = subprocess.run([*mine, "true"], capture_output=True, check=False)
    if tried.returncode == 0 or os.getuid() != 0:
        return mine
    return ["unshare", "--net"]


def up(image, folder, boots=2):
    """Boots the image made in `folder` in a network namespace of its own
    and waits for its ssh login. Returns how long that took. An emulated
    kernel has been seen, once in many boots, to hang before its first
    line, under load: a boot that brings no login in its wait is ended
    and made again, its console kept, up to `boots` times in all."""
    label = f"{image['name']} {image['kind']}"
    # Its keys and the relay's socket are this user's alone.
    folders.own(folder)
    os.chmod(folder, 0o700)
    ssh_config(image, folder)
    left_running(folder, label)
    for stale in ("network.pcap", "console.log", "relay", emulator.ENDED):
        if os.path.exists(os.path.join(folder, stale)):
            os.unlink(os.path.join(folder, stale))
    start = time.monotonic()
    command = ssh_command(image, folder, "-o", "ConnectTimeout=20")
    for boot in range(1, boots + 1):
        # A boot made again has no network at first either.
        patience = waits.SSH_LOGIN_FIRST.seconds
        serving, env = module_command(
            "vornak_suite.images.emulator", "serve", image["kind"], image["name"], folder
        )
        with open(os.path.join(folder, "serve.log"), "wb") as log:
            server = subprocess.Popen(
                [*network_of_its_own(), *serving],
                env=dict(os.environ, **env),
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=log,
                start_new_session=True,
            )
        with open(os.path.join(folder, "serve.pid"), "w", encoding="utf-8") as out:
            out.write(f"{server.pid}\n")
        deadline = time.monotonic() + waits.BOOT.seconds
        while time.monotonic() < deadline:
            if server.poll() is not None:
                os.unlink(os.path.join(folder, "serve.pid"))
                raise Mistake(
                    f"{label}: "
                    + (
                        processes.end_recorded(
                            os.path.join(folder, emulator.ENDED), " as it booted"
                        )
                        or f"status {server.returncode}"
                    )
                    + f"; its console is in {folder}/console.log: boot it again"
                )
            if os.path.exists(os.path.join(folder, "relay")):
                if logged_in(command, patience):
                    return time.monotonic() - start
                patience = min(patience + waits.SSH_LOGIN_FIRST.seconds, waits.SSH_LOGIN.seconds)
            time.sleep(waits.LOOK_AT_PROCESSES.seconds)
        # Nothing of an image that cannot be reached is left running.
        os.killpg(server.pid, 9)
        server.wait()
        os.unlink(os.path.join(folder, "serve.pid"))
        kept = os.path.join(folder, f"console-{boot}.log")
        os.replace(os.path.join(folder, "console.log"), kept)
        for stale in ("network.pcap", "relay", emulator.ENDED):
            if os.path.exists(os.path.join(folder, stale)):
                os.unlink(os.path.join(folder, stale))
        say(f"{label}: boot {boot} brought no ssh login in its wait; its console is in {kept}")
    raise Mistake(f"{label}: no ssh login in {boots} boots; see {folder}/console-*.log")


def logged_in(command, patience):
    """Whether ssh logs in within `patience` seconds."""
    try:
        done = subprocess.run(
            [*command, "true"],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=patience,
            check=False,
        )
    except subprocess.TimeoutExpired:
        return False
    return done.returncode == 0


def ended(pid):
    """Whether the process `pid`, a child of this one or not, has ended."""
    try:
        if os.waitpid(pid, os.WNOHANG)[0] == pid:
            return True
    except ChildProcessError:
        pass
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def down(folder):
    """Powers the image booted in `folder` off, waits for its emulator, and
    says what crossed its network; fails on anything addressed beyond the
    emulator's own."""
    try:
        image = made_here(folder)
        with open(os.path.join(folder, "serve.pid"), encoding="utf-8") as saved:
            pid = int(saved.read())
    except (OSError, ValueError, KeyError):
        raise Mistake(f"nothing was booted in {folder}")
    label = f"{image['name']} {image['kind']}"
    try:
        subprocess.run(
            [*ssh_command(image, folder), "busybox poweroff -f"],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=waits.POWER_OFF.seconds,
            check=False,
        )
    except subprocess.TimeoutExpired:
        pass  # unreachable: it is ended below like one that will not power off
    deadline = time.monotonic() + waits.POWER_OFF.seconds
    while not ended(pid) and time.monotonic() < deadline:
        time.sleep(0.1)
    if not ended(pid):
        # Its session: the relay and the emulator it started.
        os.killpg(pid, 9)
        ended(pid)
    forget(folder, pid)
    carried = flows(os.path.join(folder, "network.pcap"))
    say(
        f"{label}: its network carried "
        + "; ".join(f"{count} {what}" for what, count in sorted(carried.items()))
    )
    external = beyond_own_network(carried)
    if external:
        raise Mistake(f"{label}: traffic beyond the emulator's own network: {external}")
