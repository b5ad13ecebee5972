"""vornik: native pipeline toolkit for batch work with Maya.

The eight native modules live in the subpackages: Process.Multiprocess.Taskpipe,
Maya.Scenepipe, Application.console.Termhost, Data.Lockbox, Process.Thread.Jobyard,
Data.Filemold, Maya.Scenekit and Data.Envprobe. The package is importable as `src.vornik`
from the repository root and as `vornik` with `src/` on the search path.
"""
