"""The batch export's warm consoles in the worker processes of a Dask cluster."""
import os

import pytest

from helpers import wait_until

if os.name == "nt":
    pytest.skip("the simulated Maya installation is for hosts without Maya", allow_module_level=True)
pytest.importorskip("distributed")

from vornik_batch.cli import PRESET, set_up_paths  # noqa: E402

set_up_paths()

from test_batch import alive  # noqa: E402
from vornik.Process.Thread.ClusterWorker import StartLocalCluster  # noqa: E402
from vornik_batch.cluster import EndConsolesPlugin, export_on_worker  # noqa: E402
from vornik_batch.jobs import Settings  # noqa: E402


def test_a_dask_worker_keeps_one_warm_console_and_ends_it_when_it_closes(tmp_path, empty_registry):
    import simulated_maya
    from maya.scene import Scene

    mayapy = simulated_maya.mayapy(simulated_maya.install(str(tmp_path / "maya"), environ={},
                                                          registry_file=str(tmp_path / "registry.json")))
    busy = str(tmp_path / "busy")
    for name, script in (("good", None), ("hang", "import time; open(%r, 'w').close(); time.sleep(3600)" % busy)):
        scene = Scene()
        scene.playback(1, 10)
        scene.joint_chain(["hip", "spine"])
        if script:
            scene.script(script, name="onOpen")
        scene.save(str(tmp_path / (name + ".ma")))

    def request(name, n):
        return {"scene": str(tmp_path / (name + ".ma")), "output": str(tmp_path / ("%s%d.fbx" % (name, n))),
                "preset": PRESET, "frames": None, "gimbal": True, "joint": None, "model": None, "scriptNodes": True}

    with StartLocalCluster(1) as client:
        client.register_plugin(EndConsolesPlugin())
        reports = [client.submit(export_on_worker, request("good", n), mayapy, Settings(timeout=60), "run",
                                 pure=False).result() for n in range(3)]
        assert [r["Status"] for r in reports] == ["exported"] * 3
        assert all(os.path.exists(str(tmp_path / ("good%d.fbx" % n))) for n in range(3))
        # One start-up for the three scenes, in the worker process (not here).
        events = [e for r in reports for e in r["Events"]]
        assert len(events) == 1 and " console 1 started in " in events[0]
        assert "worker process %d " % os.getpid() not in events[0]
        console = int(events[0].rsplit("(pid ", 1)[1].split(")")[0])
        assert reports[0]["Maya"] == {"Path": mayapy, "Simulated": True} and reports[0]["Machine"]
        # The worker closes while its console is inside a scene that never returns.
        client.submit(export_on_worker, request("hang", 0), mayapy, Settings(timeout=600), "run", pure=False)
        wait_until(lambda: os.path.exists(busy), timeout=60)
        assert alive(console)
    wait_until(lambda: not alive(console), timeout=30)
