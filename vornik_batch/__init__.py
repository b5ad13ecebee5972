"""vornik_batch: turn a folder of animation scenes into FBX files, each worker on a warm Maya console.

    python -m vornik_batch [SCENES] -o OUT [--form FORM] [--workers N] [--frames A:B] [--gimbal]

A `JobManager` runs one long job per worker (`vornik_batch.jobs`); each keeps a console
(`TermhostClass`, `vornik_batch.console`) on the Maya interpreter found through install discovery
(`Envprobe`) and sends it scene after scene from a shared queue. The console's command object
(`vornik_batch.command.ExportCommand`, run inside Maya) opens the scene, imports its references,
solves gimbal flips if asked and exports with `FBXExport`. Consoles that crash or hang are replaced
and their scenes retried or failed with their cause. On a Dask cluster (`vornik_batch.cluster`)
each worker process keeps its own warm console. Output names come from a naming form (`Filemold`).
Without a registered Maya the tool runs on the built-in simulated host.
"""
