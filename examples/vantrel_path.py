# SPDX-License-Identifier: MIT
"""Puts vantrel's Python package on the path for the scripts beside this
file: the frontends at the paths of earlier releases (share/vantrel,
share/doc/vantrel/examples) and in a source tree (examples/), which run the
package's code. The commands vantrel-top, vantrel-bar and vantrel-exporter
replace them."""

import glob
import os
import sys

PLACES = ("python", "lib/python3/dist-packages", "lib/python3*/dist-packages",
          "lib/python3*/site-packages", "lib64/python3*/site-packages")


def package_directory(start):
    """The directory holding the package, looked for in `start` and the
    directories above it (a prefix or a source tree), or None."""
    directory = start
    for _ in range(5):
        for place in PLACES:
            for candidate in sorted(glob.glob(os.path.join(directory, place))):
                if os.path.isfile(os.path.join(candidate, "vantrel", "__init__.py")):
                    return candidate
        directory = os.path.dirname(directory)
    return None


FOUND = package_directory(os.path.dirname(os.path.realpath(__file__)))
if FOUND and FOUND not in sys.path:
    sys.path.insert(0, FOUND)
