#!/usr/bin/env python3
"""The layer check refuses each upward edge and accepts the downward ones."""
import pathlib
import subprocess
import sys
import tempfile

SCRIPT = pathlib.Path(sys.argv[1])

# (file, include, refused)
CASES = [
    ("util/a.cpp", "framework/core/app.hpp", True),
    ("framework/core/a.cpp", "context/app_config.hpp", True),
    ("framework/core/a.cpp", "src/main/setup.hpp", True),
    ("context/a.cpp", "src/main/setup.hpp", True),
    ("zorv/a.cpp", "macsim/driver.hpp", True),
    ("zorv/bridge/a.hpp", "util/json.hpp", True),
    ("macsim/a.cpp", "zorv/event_loop.hpp", True),
    ("zorv/a.cpp", "framework/core/runtime.hpp", True),
    ("zorv/runtime/a.cpp", "macsim/driver.hpp", True),
    ("zorv/runtime/a.cpp", "src/main/setup.hpp", True),
    ("framework/core/a.cpp", "zorv/runtime/shell_runtime.hpp", True),
    ("framework/core/a.cpp", "linux_system/system_driver.hpp", True),
    ("zorv/a.cpp", "linux_system/system_driver.hpp", True),
    ("linux_system/a.cpp", "src/main/setup.hpp", True),
    ("src/main/a.cpp", "framework/core/app.hpp", False),
    ("context/a.cpp", "util/url.hpp", False),
    ("zorv/a.cpp", "zorv/bridge/bridge.hpp", False),
    ("macsim/a.cpp", "zorv/bridge/bridge.hpp", False),
    ("zorv/runtime/a.cpp", "framework/core/runtime.hpp", False),
    ("zorv/runtime/a.cpp", "zorv/window.hpp", False),
    ("linux_system/a.cpp", "macsim/driver.hpp", False),
    ("linux_system/a.cpp", "zorv/runtime/shell_runtime.hpp", False),
    ("tests/a.cpp", "macsim/driver.hpp", False),
    ("util/a.cpp", "sibling.hpp", False),
]

failures = 0
for file, include, refused in CASES:
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / file
        path.parent.mkdir(parents=True)
        path.write_text(f'#include <vector>\n#include "{include}"\n')
        run = subprocess.run([sys.executable, SCRIPT, tmp], capture_output=True, text=True)
        if (run.returncode != 0) != refused:
            failures += 1
            print(f"{file} including {include}: expected {'refusal' if refused else 'acceptance'}, "
                  f"got exit {run.returncode}: {run.stdout.strip()}")
        elif refused and f"{file}:2:" not in run.stdout:
            failures += 1
            print(f"{file} including {include}: the fault does not name the line: {run.stdout.strip()}")
sys.exit(1 if failures else 0)
