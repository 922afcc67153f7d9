import os
import sys

# Developers may point the tests at a CMake build directory instead of the
# installed wheel: QUILLSTEM_BUILD_DIR=build/dev pytest tests/python
_build = os.environ.get("QUILLSTEM_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.abspath(_build))
