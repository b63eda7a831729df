"""How ssh reaches an image booted in a folder: FOLDER/ssh_config names it
"vornak-KIND", with its key and a ProxyCommand that crosses the image's
network namespace through socat's socket file, and the command line that
logs in through it."""

import os
import shlex

from vornak_suite.core.commands import Mistake


from .shell import write


def host_alias(kind):
    """The name ssh_config gives an image of a kind."""
    return f"vornak-{kind}"


def config_word(path):
    """`path` as one argument of ssh_config: in double quotes, which hold a
    space, with ssh's `%` tokens escaped. A path with a double quote or a
    line end cannot be said there."""
    if '"' in path or "\n" in path:
        raise Mistake(f"{path} holds a double quote or a line end, which ssh_config cannot hold")
    return '"' + path.replace("%", "%%") + '"'


def ssh_config(image, folder):
    path = os.path.join(folder, "ssh_config")
    # ssh runs ProxyCommand with the shell, and expands its % tokens first.
    relay = shlex.quote(f"UNIX-CONNECT:{os.path.join(folder, 'relay')}").replace("%", "%%")
    config_word(folder)
    write(
        path,
        f"Host {host_alias(image['kind'])}\n"
        "  User root\n"
        f"  IdentityFile {config_word(os.path.join(folder, 'key'))}\n"
        "  IdentitiesOnly yes\n"
        "  StrictHostKeyChecking no\n"
        "  UserKnownHostsFile /dev/null\n"
        "  LogLevel ERROR\n"
        "  BatchMode yes\n"
        f"  ProxyCommand socat - {relay}\n",
    )
    return path


def ssh_command(image, folder, *options):
    """ssh to the image booted in `folder`, a command to follow."""
    return ["ssh", "-F", os.path.join(folder, "ssh_config"), *options, host_alias(image["kind"])]
