"""Makes, once for the whole run, the release that the rebuild and the
attestation tests share: signed on the other Debian release than this
machine's by tests/sign-on, pushed and published, in the folder given,
whatever it held before removed (a CTest fixture: see tests/CMakeLists.txt).
Where this machine cannot make a root, makes nothing, and the cases that
need the release skip, saying why.

    signed_elsewhere.py FOLDER"""

import shutil
import sys
from pathlib import Path

# What the cases read their modules from, as tests/conftest.py puts it.
HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "scripts")]

from test_rebuild import sign_on, why_no_roots  # noqa: E402

folder = Path(sys.argv[1])
shutil.rmtree(folder, ignore_errors=True)
if why_no_roots():
    print(f"signed_elsewhere: nothing made: {why_no_roots()}")
else:
    sign_on(folder)
    print(f"signed_elsewhere: a release signed on the other Debian release in {folder}")
