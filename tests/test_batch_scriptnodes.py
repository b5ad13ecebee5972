"""Script nodes in the batch: read as data, run only when asked."""
import json
import os

import pytest

from vornik_batch.scriptnodes import parse_playback_options


@pytest.mark.parametrize("source, expected", [
    ("playbackOptions -min 1 -max 120 -ast 1 -aet 200 ", {"min": 1, "max": 120, "ast": 1, "aet": 200}),
    ("playbackOptions -minTime 5 -maxTime 48.5;", {"min": 5, "max": 48.5}),
    ("playbackOptions -min 1 -max 24; playbackOptions -max 30;", {"min": 1, "max": 30}),
    # Only numbers are taken: an expression, a command substitution or another command is data.
    ("playbackOptions -min `system \"rm -rf /\"` -max 10", {"max": 10}),
    ("python \"import os\"; playbackOptions -min 2 -max 3", {"min": 2, "max": 3}),
    ("playbackOptions -min nan -max inf", {}),
    ("print \"hello\"", {}),
    ("", {}),
    (None, {}),
])
def test_the_range_is_read_from_the_text_without_running_it(source, expected):
    assert parse_playback_options(source) == expected


def write_scene(path, marker=None, configuration_only=False):
    """A scene with a skeleton and a mesh; with `marker`, an open-time Python script node that
    writes that file. Its playback range 3..17 lives only in its scene configuration node."""
    from maya.scene import Scene, keys_with_flip
    scene = Scene()
    scene.playback(3, 17)
    scene.joint_chain(["hip", "spine"])
    scene.key("spine", "rotateX", keys_with_flip(1, 30, at=9))
    scene.mesh("body")
    if marker:
        scene.script("open(%r, 'w').write('ran')" % marker, name="plantOnOpen")
    scene.save(path)
    text = open(path, encoding="utf-8").read()
    assert "playbackOptions -min 3 -max 17" in text and "sceneConfigurationScriptNode" in text
    return path


@pytest.fixture
def scene_folder(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    marker = str(tmp_path / "marker")
    write_scene(str(folder / "planted.ma"), marker=marker)
    write_scene(str(folder / "plain.ma"))
    return str(folder), marker


@pytest.mark.parametrize("opt_in", [False, True])
def test_script_nodes_run_only_when_asked_and_the_range_is_kept_either_way(tmp_path, scene_folder, opt_in):
    from test_batch import run_tool
    folder, marker = scene_folder
    out_dir = tmp_path / "out"
    report = tmp_path / "report.json"
    args = [folder, "-o", str(out_dir), "-w", "1", "--report-json", str(report)]
    out, status, left = run_tool(*(args + (["--script-nodes"] if opt_in else [])))
    assert status == 0 and left == [], out
    assert os.path.exists(marker) == opt_in
    records = {os.path.basename(r["scene"]): r for r in json.loads(report.read_text())["scenes"]}
    for record in records.values():
        assert record["status"] == "exported"
        assert record["frame_range"] == [3.0, 17.0]     # from the scene configuration node
    note = "note: planted.ma: script nodes not run: plantOnOpen (--script-nodes runs them)"
    log = (out_dir / "vornik_batch.log").read_text(encoding="utf-8")
    if opt_in:
        assert note not in out and records["planted.ma"]["script_nodes_not_run"] == []
    else:
        assert note in out and "script nodes not run" in log and "plantOnOpen" in log
        assert records["planted.ma"]["script_nodes_not_run"] == ["plantOnOpen"]
    assert records["plain.ma"]["script_nodes_not_run"] == []
