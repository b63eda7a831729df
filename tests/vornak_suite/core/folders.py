"""A folder the suite keeps from one run to the next, and trusts: it must
be its user's own, so that nothing in it could have been written by
another user."""

import os
import stat

from .commands import Mistake


def own(folder):
    """Makes `folder` (0700) where it is missing, and checks that it is a
    folder, not a link, this user's, and writable by no one else; returns
    it, or raises a Mistake saying what is wrong and what to do."""
    os.makedirs(folder, mode=0o700, exist_ok=True)
    found = os.lstat(folder)
    if not stat.S_ISDIR(found.st_mode):
        why = "is not a folder"
    elif found.st_uid != os.getuid():
        why = f"belongs to another user (uid {found.st_uid})"
    elif found.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        why = f"can be written by others (mode {stat.S_IMODE(found.st_mode):o})"
    else:
        return folder
    raise Mistake(f"{folder} {why}, so nothing in it can be trusted: remove it and run again")
