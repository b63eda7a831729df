"""How ssh reaches an image booted in a folder: FOLDER/ssh_config names it
"vornak-KIND", with its key and a ProxyCommand that crosses the image's
network namespace through socat's socket file, and the command line that
logs in through it."""

import os

from vornak_suite.core.commands import Mistake


from .shell import socat_word, write


def host_alias(kind):
    """The name ssh_config gives an image of a kind."""
    return f"vornak-{kind}"


def config_word(path):
    """`path` as one argument of ssh_config: in double quotes, which hold a
    space, with ssh's `%` tokens escaped. A path with a double quote or a
    line end cannot be said there."""
    unsaid = [character for character in '"$`\\\n' if character in path]
    if unsaid:
        raise Mistake(
            f"{path} holds {unsaid[0]!r}, which ssh_config cannot hold: use another folder"
        )
    return '"' + path.replace("%", "%%") + '"'


def ssh_config(image, folder):
    path = os.path.join(folder, "ssh_config")
    # ssh runs ProxyCommand with the shell, and expands its % tokens first.
    # In double quotes, which ssh's own reading of the line and the shell
    # both take, holding socat's escapes as they are (config_word has
    # refused what the shell would take otherwise).
    relay = f"UNIX-CONNECT:{socat_word(os.path.join(folder, 'relay'))}"
    relay = '"' + relay.replace("%", "%%") + '"'
    config_word(folder)
    write(
        path,
        f"Host {host_alias(image['kind'])}\n"
        "  User root\n"
        f"  IdentityFile {config_word(os.path.join(folder, 'key'))}\n"
        "  IdentitiesOnly yes\n"
        # The key the image was made with, and no other.
        f"  HostKeyAlias {host_alias(image['kind'])}\n"
        "  StrictHostKeyChecking yes\n"
        f"  UserKnownHostsFile {config_word(os.path.join(folder, 'known_hosts'))}\n"
        "  LogLevel ERROR\n"
        "  BatchMode yes\n"
        f"  ProxyCommand socat - {relay}\n",
    )
    return path


def ssh_command(image, folder, *options):
    """ssh to the image booted in `folder`, a command to follow."""
    return ["ssh", "-F", os.path.join(folder, "ssh_config"), *options, host_alias(image["kind"])]
