#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The live view at the path of earlier releases: runs `vantrel-top` (the
package's vantrel.top), which replaces it. This path goes away in the next
release."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import vantrel_path  # noqa: E402,F401  (finds the package)
from vantrel.top import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
