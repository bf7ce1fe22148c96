"""mhindex.read on hostile files, in a child interpreter whose address space
may grow by at most 200 MB: each must raise OSError with a message that
names the file, never end the interpreter or exhaust its memory."""

import os
import subprocess
import sys

import pytest

# The child imports the module first, then caps its address space at what
# it holds plus 200 MB (the interpreter and NumPy map much more than the
# reading needs). Exit 2: the refusal; anything else is a fault.
CHILD = r"""
import resource, sys
import mhindex
path, kind, dims = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open("/proc/self/status") as f:
    vm = [int(l.split()[1]) for l in f if l.startswith("VmSize:")][0] * 1024
limit = vm + (200 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    mhindex.read(path, type=kind, dims=dims)
except OSError as e:
    print(e, file=sys.stderr)
    sys.exit(2)
sys.exit(0)
"""

# The largest object a page holds (user.h), with its terminating zero byte.
MAX_OBJECT = (1 << 24) - 32

INPUTS = [
    ("zero device", None, ["TEXT", "DNA", "URL", "VECTOR_L2"]),
    ("line longer than a page holds", b"A" * MAX_OBJECT + b"\n",
     ["TEXT", "TEXT_LENGTH", "DNA"]),
    ("number with more after it", b"1 2\n1e 3\n", ["VECTOR_L2", "URL"]),
    ("URL count of 2^31",
     b"1 a\n" * 20 + b"2147483648 x y\n" + b"1 b\n" * 20, ["URL"]),
]


@pytest.mark.parametrize("name,content,kinds", INPUTS,
                         ids=[i[0] for i in INPUTS])
def test_read_refuses_hostile_files(tmp_path, name, content, kinds):
    path = "/dev/zero"
    if content is not None:
        path = str(tmp_path / "hostile.txt")
        with open(path, "wb") as f:
            f.write(content)
    for kind in kinds:
        dims = "2" if kind.startswith("VECTOR") else "0"
        r = subprocess.run([sys.executable, "-c", CHILD, path, kind, dims],
                           capture_output=True, text=True, timeout=120,
                           env=os.environ)
        assert r.returncode == 2, (name, kind, r.returncode, r.stderr)
        assert path + ":" in r.stderr and "expected" in r.stderr, r.stderr
