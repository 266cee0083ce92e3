#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Writes the starting inputs of the whole-machine fuzz target: selector bytes
# from a fixed random sequence and realistic file contents in turn.
#   fuzz/make_machine_seeds.py fuzz/corpus/collector_snapshots
import os
import random
import sys

TEXTS = [
    b"350.47 234.90\n",
    b"cpu  100 20 30 400 50 6 7 8 9 10\ncpu0 50 10 15 200 25 3 3 4 4 5\ncpu1 50 10 15 200 25 3 3 4\nintr 1 2 3\n",
    b"MemTotal: 8000000 kB\nMemAvailable: 4000000 kB\nSwapTotal: 10 kB\nSwapFree: 5 kB\nCached: 7 kB\nSReclaimable: 3 kB\n",
    b"0.52 0.58 0.59 3/512 567\n",
    b"processor\t: 0\ncpu MHz\t\t: 2400.500\nprocessor\t: 1\ncpu MHz\t\t: 1800\n",
    b"E:MEMORY_DEVICE_0_CONFIGURED_SPEED_MTS=4800\nE:MEMORY_DEVICE_1_CONFIGURED_SPEED_MTS=5600\n"
    b"MEMORY_DEVICE_0_SPEED_MTS=6000\nE:MEMORY_DEVICE_2_SPEED_GTS=0.6665\n",
    b"Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
    b"wlan0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\neth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\n",
    b"0-3\n",
    b"4-7\n",
    b"8-15\n",
    b"  veth1: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n",
    b"Tctl\n",
    b"Package id 0\n",
    b"package-1\n",
    b"\tc0de  Made up device\n1af4  Red Hat, Inc.\n\t1050  Virtio GPU\n",
    b"Radeon\tPro W6800\n",
    b"0: 300Mhz\n1: 900Mhz *\n",
    b"7 (vantrel worker) S 1 7 7 0 -1 4194560 100 0 0 0 25 17 0 0 20 0 1 0 4242 1000000 250 "
    b"18446744073709551615\n",
    b"Name:\tworker\nUid:\t1000\t1000\t1000\t1000\n",
    b"drm-client-id:\t7\ndrm-pdev:\t0000:03:00.0\ndrm-engine-gfx:\t987 ns\ndrm-cycles-rcs:\t50\n"
    b"drm-total-cycles-rcs:\t900\ndrm-engine-capacity-rcs:\t2\ndrm-resident-vram0:\t2 KiB\n"
    b"drm-resident-system0:\t3 MiB\n",
    b"root:x:0:0:root:/root:/bin/sh\nuser:x:1000:1000::/home/user:/bin/sh\n",
    b"4096 100 40 30\n/home 4096 200 300 10\n/data 512 1000 10 20 extra\n",
    b"0000:05:00.0\tNVIDIA Test\t37.5\t1000000\t8000000\t1500\n00000000:03:00.0\t\t42.00004\t5\t0\t-1\n",
    # Clients of platform GPUs: no drm-pdev line; busy time and cycles without
    # a total, in either order.
    b"drm-driver:\tpanfrost\ndrm-client-id:\t14\ndrm-engine-fragment:\t1846584880 ns\n"
    b"drm-cycles-fragment:\t1424359409\ndrm-maxfreq-fragment:\t799999987 Hz\n"
    b"drm-engine-vertex-tiler:\t71932239 ns\ndrm-cycles-vertex-tiler:\t52617357\n"
    b"drm-resident-memory:\t36496 KiB\n",
    b"drm-driver:\tmsm\ndrm-client-id:\t3\ndrm-cycles-gpu:\t300\ndrm-engine-gpu:\t4000 ns\n"
    b"drm-maxfreq-gpu:\t1250000000 Hz\ndrm-resident-memory:\t6 MiB\n",
    b"qcom,adreno-43050a01",
    # More GPUs than the client reader scans for by hand.
    b"".join(b"0000:%02x:00.0\tGPU %d\t%d\t1\t2\t3\n" % (i, i, i) for i in range(3, 24)),
]

# Numbers whose machines have a GPU of the system-on-chip, or a display
# controller, with the client on one of its nodes and no drm-pdev line (picked
# by running the target over the first 3000).
PLATFORM_CLIENTS = [60, 167, 197, 254, 653, 1188, 1681, 1958]

directory = sys.argv[1]
os.makedirs(directory, exist_ok=True)
for n in list(range(24)) + PLATFORM_CLIENTS:
    rng = random.Random(n)
    selectors = bytes(rng.randrange(1, 256) for _ in range(400))
    pieces = [selectors] + [TEXTS[(i + n) % len(TEXTS)] for i in range(60)]
    with open(os.path.join(directory, "seed%02d" % n), "wb") as seed:
        seed.write(b"\0".join(pieces))
