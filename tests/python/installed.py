# SPDX-License-Identifier: MIT
"""The build installed into a temporary prefix with `cmake --install`, as a
user installs it, for the tests of the installed examples."""

import fcntl
import os
import shutil
import subprocess
import tempfile


def install(cmake, build_dir):
    """A new temporary prefix holding the build; the caller removes it.

    Installs of one build tree prepare the manual page in the same
    directory of that tree, so they take turns.
    """
    prefix = tempfile.mkdtemp(prefix="vantrel-prefix-")
    os.chmod(prefix, 0o755)  # readable by the user a bar runs as
    try:
        with open(os.path.join(build_dir, "example-install.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            subprocess.run([cmake, "--install", build_dir, "--prefix", prefix],
                           check=True, capture_output=True, timeout=120)
    except BaseException:
        shutil.rmtree(prefix, ignore_errors=True)
        raise
    return prefix


def program_free_path(root):
    """A PATH on which no vantrel can be found: an empty directory in root."""
    empty = os.path.join(root, "empty-path")
    os.makedirs(empty, exist_ok=True)
    return empty
