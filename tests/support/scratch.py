"""The scratch folder of the host program's suites (the fault suite and the
crash-state suite): on a tmpfs of its own where the machine lets us mount
one, so that their many small trees neither wear nor wait for the disk;
else a temporary folder; or the folder the caller asked for."""

import os
import tempfile

import processes


def mount_scratch(requested, prefix):
    """(scratch as bytes, the mount point to release or None, a note on
    what it is)."""
    if requested:
        os.makedirs(requested, exist_ok=True)
        return os.fsencode(os.path.realpath(requested)), None, "scratch folder %s" % requested
    base = tempfile.mkdtemp(prefix=prefix)
    if os.geteuid() == 0:
        done = processes.run(["mount", "-t", "tmpfs", "-o", "size=2g,mode=755", "tmpfs", base],
                             capture_output=True, text=True)
        if done.returncode == 0:
            return os.fsencode(base), base, "scratch on its own tmpfs at %s" % base
        note = "tmpfs mount refused (%s); " % done.stderr.strip()
    else:
        note = "not root; "
    return os.fsencode(base), None, note + "scratch folder %s" % base


def release_scratch(scratch, mounted, requested, remove_tree):
    """Unmounts and removes what mount_scratch made; a folder the caller
    asked for stays."""
    if mounted:
        processes.run(["umount", mounted], check=False)
        os.rmdir(mounted)
    elif not requested:
        remove_tree(scratch)
