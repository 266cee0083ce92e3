# SPDX-License-Identifier: MIT
"""Where the tests find what they drive, for every test module here.

CTest sets VANTREL_TEST_BINARY (the built program), VANTREL_TEST_CMAKE and
VANTREL_TEST_BUILD (for the installed layout); by hand,
`python3 -m unittest discover -s tests/python -p '*_test.py'` from the
source tree finds build/release. The package is imported from python/.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
EXAMPLES = os.path.join(SOURCE, "examples")
PACKAGE_DIR = os.path.join(SOURCE, "python")
BUILD = os.path.abspath(os.environ.get("VANTREL_TEST_BUILD")
                        or os.path.join(SOURCE, "build", "release"))
BINARY = os.environ.get("VANTREL_TEST_BINARY") or os.path.join(BUILD, "vantrel")
CMAKE = os.environ.get("VANTREL_TEST_CMAKE") or "cmake"

for path in (PACKAGE_DIR, HERE):
    if path not in sys.path:
        sys.path.insert(0, path)
