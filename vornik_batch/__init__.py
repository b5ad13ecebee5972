"""vornik_batch: turn a folder of animation scenes into FBX files, one console per scene.

    python -m vornik_batch [SCENES] -o OUT [--form FORM] [--workers N] [--frames A:B] [--gimbal]

Each scene becomes one job on a `JobManager`; a worker boots a console (`TermhostClass`) on the
Maya interpreter found through install discovery (`Envprobe`), and the console's command object
(`vornik_batch.command.ExportCommand`, run inside Maya) opens the scene, imports its references,
solves gimbal flips if asked and exports with `FBXExport`. Output names come from a naming form
(`Filemold`). Without a registered Maya the tool runs on the built-in simulated host.
"""
