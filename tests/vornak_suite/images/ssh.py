"""How ssh reaches an image booted in a folder: FOLDER/ssh_config names it
"vornak-KIND", with its key and a ProxyCommand that crosses the image's
network namespace through socat's socket file, and the command line that
logs in through it."""

import os


from .shell import write


def host_alias(kind):
    """The name ssh_config gives an image of a kind."""
    return f"vornak-{kind}"


def ssh_config(image, folder):
    path = os.path.join(folder, "ssh_config")
    write(
        path,
        f"Host {host_alias(image['kind'])}\n"
        "  User root\n"
        f"  IdentityFile {os.path.join(folder, 'key')}\n"
        "  IdentitiesOnly yes\n"
        "  StrictHostKeyChecking no\n"
        "  UserKnownHostsFile /dev/null\n"
        "  LogLevel ERROR\n"
        "  BatchMode yes\n"
        f"  ProxyCommand socat - UNIX-CONNECT:{os.path.join(folder, 'relay')}\n",
    )
    return path


def ssh_command(image, folder, *options):
    """ssh to the image booted in `folder`, a command to follow."""
    return ["ssh", "-F", os.path.join(folder, "ssh_config"), *options, host_alias(image["kind"])]
