#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The status-bar module at the path of earlier releases: runs `vantrel-bar`
(the package's vantrel.bar), which replaces it. This path goes away in the
next release."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import vantrel_path  # noqa: E402,F401  (finds the package)
from vantrel.bar import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(prog="vantrel_bar"))
