"""How long the end-to-end tests wait for a step, on a machine that other work may keep busy.

A step's limit (a build, a run, a wait for a process) is set for a machine whose load is up to three
times its processors; above that the step's time grows with the load, so its limit does too, as the
tests' own limits in tests/CMakeLists.txt do: by the load per processor plus one, over four. The load
is read when the step starts (the one-minute average), so a limit follows the machine as it is then.
"""

import os


def limit(seconds):
    """SECONDS, or more on a machine loaded above three times its processors."""
    try:
        load = os.getloadavg()[0]
    except OSError:
        return seconds
    per_processor = load / (os.cpu_count() or 1)
    return seconds * max(1.0, (1.0 + per_processor) / 4.0)
