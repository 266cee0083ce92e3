# SPDX-License-Identifier: MIT
"""vantrel's Python client: the protocol, typed records and rates.

    vantrel.protocol  the reader processes and their snapshots (`Reader`)
    vantrel.records   one named, typed record type per record of each kind
    vantrel.rates     the protocol's formulas (CPU shares, byte rates, ...)
    vantrel.gpus      each GPU's busy share, or that it sleeps
    vantrel.bar       the status-bar module (`vantrel-bar`)
    vantrel.exporter  the Prometheus exporter (`vantrel-exporter`)

Nothing is imported here, so that `import vantrel.protocol` stays cheap.
See docs/python-client.md.
"""

__version__ = "2.1.1"
