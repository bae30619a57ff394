import os
import sys

# The test command builds the module into build/python; prefer that tree so a
# stale installed copy is never tested by mistake.
_build = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "python")
if os.path.isdir(_build) and _build not in sys.path:
    sys.path.insert(0, _build)
