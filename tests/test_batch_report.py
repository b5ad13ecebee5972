"""The batch as a pipeline step: scene discovery, the dry run, and the JSON and HTML reports."""
import json
import os
import re
import shutil
import stat
import subprocess

import pytest

import assimp_reader

from test_batch import run_tool

if os.name == "nt":
    pytest.skip("the simulated Maya installation is for hosts without Maya", allow_module_level=True)

from vornik_batch import discover, report  # noqa: E402

HOSTILE = '<i class="x">&amp;\'<script>'  # a folder name: scene paths and log lines are untrusted


def make_scene(path, flip_at=None, joints=("hip", "spine", "neck"), last=24):
    from maya.scene import Scene, keys_with_flip
    os.makedirs(os.path.dirname(path), exist_ok=True)
    scene = Scene()
    scene.playback(1, last)
    scene.joint_chain(list(joints))
    if flip_at:
        scene.key(joints[1], "rotateX", keys_with_flip(1, last, at=flip_at))
    scene.key(joints[0], "rotateZ", [(1, 0.0), (last, 90.0)])
    scene.mesh("body")
    scene.save(path)
    return path


def touch(root, *relatives):
    for relative in relatives:
        path = os.path.join(root, *relative.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "w").close()


# -- discovery ------------------------------------------------------------------------------------

@pytest.mark.parametrize("recursive, include, exclude, expected", [
    (False, [], [], ["top.MA"]),
    (True, [], [], ["sq010/_backup/shot_v001.ma", "sq010/sh010/shot_v003.ma", "sq010/sh020/lay.mb",
                    "sq020/sh010/shot_v001.ma", "top.MA"]),
    (True, ["shot_*"], [], ["sq010/_backup/shot_v001.ma", "sq010/sh010/shot_v003.ma", "sq020/sh010/shot_v001.ma"]),
    (True, [], ["_backup"], ["sq010/sh010/shot_v003.ma", "sq010/sh020/lay.mb", "sq020/sh010/shot_v001.ma", "top.MA"]),
    (True, ["sq010"], ["_backup", "*.mb"], ["sq010/sh010/shot_v003.ma"]),
    (True, ["sq0*/sh010/*"], [], ["sq010/sh010/shot_v003.ma", "sq020/sh010/shot_v001.ma"]),
    (True, ["*.mb", "top*"], [], ["sq010/sh020/lay.mb", "top.MA"]),
])
def test_scenes_are_found_and_filtered(tmp_path, recursive, include, exclude, expected):
    touch(str(tmp_path), "top.MA", "notes.txt", "sq010/sh010/shot_v003.ma", "sq010/sh010/shot_v003.fbx",
          "sq010/sh020/lay.mb", "sq010/_backup/shot_v001.ma", "sq020/sh010/shot_v001.ma")
    found = discover.find_scenes(str(tmp_path), recursive, include, exclude)
    assert [os.path.relpath(p, str(tmp_path)).replace(os.sep, "/") for p in found] == expected


def test_folder_names_fill_the_naming_form_and_collisions_stop_the_batch(tmp_path):
    touch(str(tmp_path), "sq010/sh010/anim/shot.ma", "sq010/sh020/anim/shot.ma", "sq020/sh010/anim/shot.ma")
    folder, out = str(tmp_path), str(tmp_path / "out")
    values = discover.scene_variables(os.path.join(folder, "sq010", "sh020", "anim", "shot.ma"))
    assert (values["Scene"], values["Dir1"], values["Dir2"], values["Dir3"]) == ("shot", "anim", "sh020", "sq010")

    scenes, names = discover.plan(folder, out, "{Dir3}/{Dir2}_{Scene}.fbx", {}, recursive=True)
    assert names == ["sq010/sh010_shot.fbx", "sq010/sh020_shot.fbx", "sq020/sh010_shot.fbx"]

    # {Dir2} alone gives sq010/sh010 and sq020/sh010 one file: both are named, the third is not.
    with pytest.raises(discover.PlanError) as caught:
        discover.plan(folder, out, "{Dir2}_{Scene}.fbx", {}, recursive=True)
    message = str(caught.value)
    assert "sh010_shot.fbx <- " in message and caught.value.status == 2
    assert message.count("sh010" + os.sep + "anim") == 2 and "sh020" not in message

    with pytest.raises(discover.PlanError, match=r"uses \{Dir99\}, which has no value"):
        discover.plan(folder, out, "{Dir99}_{Scene}.fbx", {}, recursive=True)
    with pytest.raises(discover.PlanError, match="no scenes in .*--recursive") as caught:
        discover.plan(folder, out, "{Scene}.fbx", {})
    assert caught.value.status == 1


# -- the dry run and refusals start nothing ---------------------------------------------------------

@pytest.fixture
def marker_maya(tmp_path):
    """A "Maya interpreter" that leaves a marker file when it is run at all."""
    marker = tmp_path / "maya-was-started"
    script = tmp_path / "mayapy"
    script.write_text("#!/bin/sh\ntouch '%s'\nexit 1\n" % marker)
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    return str(script), marker


def test_a_dry_run_lists_the_plan_and_starts_no_child(tmp_path, marker_maya):
    maya, marker = marker_maya
    scenes = tmp_path / "scenes"
    make_scene(str(scenes / "sq010" / "sh010" / "shot.ma"))
    make_scene(str(scenes / "sq010" / "sh020" / "shot.ma"))
    out_dir = tmp_path / "out"
    common = [str(scenes), "-o", str(out_dir), "--maya", maya, "--recursive", "--form", "{Dir1}_{Scene}.fbx"]

    out, status, alive = run_tool(*common, "--dry-run")
    assert status == 0 and alive == [], out
    assert "%s -> %s" % (scenes / "sq010" / "sh010" / "shot.ma", out_dir / "sh010_shot.fbx") in out
    assert "%s -> %s" % (scenes / "sq010" / "sh020" / "shot.ma", out_dir / "sh020_shot.fbx") in out
    assert not marker.exists() and not out_dir.exists()

    # A collision is refused before anything starts, even without a dry run.
    out, status, alive = run_tool(*common[:-1], "{Dir2}_{Scene}.fbx", "--no-check")
    assert status == 2 and alive == [] and "the same file name to several scenes" in out
    assert not marker.exists()

    # The marker does show a start: the same batch for real runs the interpreter.
    out, status, alive = run_tool(*common, "--no-check", "--timeout", "60")
    assert status == 1 and alive == [], out
    assert marker.exists()


# -- the reports of a real batch --------------------------------------------------------------------

@pytest.fixture(scope="module")
def batch(tmp_path_factory):
    """One batch over a nested folder: two good scenes with gimbal flips, one whose output exists
    (skipped), one that is no scene at all (failed), in a folder whose name is HTML."""
    root = tmp_path_factory.mktemp("batch")
    scenes = root / "scenes"
    make_scene(str(scenes / "sq010" / "sh010" / "anim" / "shot.ma"), flip_at=6)
    make_scene(str(scenes / "sq010" / "sh020" / "anim" / "shot.ma"), flip_at=12, joints=("root", "chest", "head"))
    make_scene(str(scenes / "sq020" / "sh010" / "anim" / "shot.ma"), flip_at=3)
    broken = scenes / "sq020" / HOSTILE / "anim" / "shot.ma"
    broken.parent.mkdir(parents=True)
    broken.write_text("not a scene\n")
    out_dir = root / "out"
    form = ["--form", "{Dir3}_{Dir2}_{Scene}.fbx"]
    out, status, alive = run_tool(str(scenes), "-o", str(out_dir), "--recursive", "--include", "sq020",
                                  "--exclude", HOSTILE, "--no-check", *form)
    assert status == 0 and alive == [] and "1 exported" in out, out
    reports = root / "reports"
    out, status, alive = run_tool(str(scenes), "-o", str(out_dir), "--recursive", "-w", "2", *form,
                                  "--report-json", str(reports / "r.json"), "--report-html", str(reports / "r.html"))
    assert status == 1 and alive == [], out
    return {"root": root, "scenes": scenes, "out": out_dir, "reports": reports, "stdout": out,
            "document": json.loads((reports / "r.json").read_text(encoding="utf-8"))}


# Every record field and the JSON types it may take (the README's table).
RECORD_SCHEMA = {
    "scene": (str,), "output": (str,), "status": (str,), "cause": (str, type(None)),
    "attempts": (int,), "seconds": (int, float), "machine": (str, type(None)), "maya": (str, type(None)),
    "simulated": (bool, type(None)), "script_nodes_not_run": (list,),
    "joints": (list, type(None)), "meshes": (list, type(None)), "channels": (list, type(None)),
    "frame_range": (list, type(None)), "frame_rate": (int, float, type(None)),
    "solver_changes": (list, type(None)), "read_back_error": (str, type(None)),
}


def test_the_json_report_matches_its_schema_and_the_files_on_disk(batch):
    document, scenes, out_dir = batch["document"], batch["scenes"], batch["out"]
    assert document["schema"] == "vornik-batch-report/1"
    assert set(document) == {"schema", "created", "scene_folder", "output_folder", "gimbal", "summary", "scenes"}
    assert document["summary"] == dict(document["summary"], scenes=4, exported=2, skipped=1, failed=1)
    assert sorted(os.listdir(str(batch["reports"]))) == ["r.html", "r.json"]  # no temporary file left

    records = {os.path.relpath(r["scene"], str(scenes)).replace(os.sep, "/"): r for r in document["scenes"]}
    assert len(records) == len(document["scenes"]) == 4
    for record in document["scenes"]:
        assert set(record) == set(RECORD_SCHEMA)
        for field, types in RECORD_SCHEMA.items():
            assert isinstance(record[field], types), (field, record[field])
        assert record["status"] in ("exported", "skipped", "failed")
        assert record["attempts"] >= 1 and record["seconds"] > 0 and record["maya"] and record["machine"]
        assert os.path.isfile(record["scene"])

    good = records["sq010/sh010/anim/shot.ma"]
    assert good["status"] == "exported" and good["cause"] is None and good["read_back_error"] is None
    assert good["output"] == str(out_dir / "sq010_sh010_shot.fbx")
    # What the record says of the file is what an independent reader (Assimp) finds in it.
    reason = assimp_reader.available()
    if reason:
        pytest.skip("Assimp cannot be loaded: %s" % reason)
    written = assimp_reader.read_fbx(good["output"])
    assert [j["name"] for j in good["joints"]] == ["hip", "spine", "neck"]
    for joint in good["joints"]:
        assert written["nodes"][joint["name"]] == joint["parent"]
    assert good["meshes"] == [m["node"] for m in written["meshes"]] == ["body"]
    keyed = {c["node"] for c in good["channels"]}
    assert keyed == set(written["animation"])
    for channel in good["channels"]:
        kind = {"rotate": "rotation", "translate": "position", "scale": "scaling"}[channel["attribute"][:-1]]
        assert channel["keys"] == len(written["animation"][channel["node"]][kind]) == 24, channel
    assert ("spine", "rotateX") in {(c["node"], c["attribute"]) for c in good["channels"]}
    assert good["frame_rate"] == written["ticks_per_second"] == 24.0
    assert good["frame_range"] == [1.0, 24.0]
    # The flip at frame 6 was unwrapped: the solver moved every key from there on.
    assert good["solver_changes"] == [{"joint": "spine", "attribute": "rotateX",
                                       "frames": [float(f) for f in range(6, 25)]}]

    other = records["sq010/sh020/anim/shot.ma"]
    assert [j["name"] for j in other["joints"]] == ["root", "chest", "head"]
    assert other["solver_changes"][0]["frames"][0] == 12.0

    skipped = records["sq020/sh010/anim/shot.ma"]
    assert skipped["status"] == "skipped" and skipped["cause"] == "the output file exists"
    assert [j["name"] for j in skipped["joints"]] == ["hip", "spine", "neck"] and skipped["channels"]
    assert skipped["solver_changes"] is None  # what the scene held before is not known for it

    failed = records["sq020/%s/anim/shot.ma" % HOSTILE]
    assert failed["status"] == "failed" and failed["cause"]
    # Four scenes share one file name: the summary names each by its path below the folder.
    name = os.path.join("sq020", HOSTILE, "anim", "shot.ma")
    assert "failed: %s: %s" % (name, failed["cause"]) in batch["stdout"]
    lines = batch["stdout"].splitlines()
    for key in records:
        assert any(line.startswith(os.path.join(*key.split("/")) + "  ") for line in lines), (key, lines)
    assert not os.path.exists(failed["output"])
    assert failed["joints"] is failed["channels"] is failed["solver_changes"] is None


def chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    pytest.skip("no headless Chromium on this machine (Debian: apt-get install chromium)")


def open_in_browser(page, screenshot):
    """The page's DOM after loading, a screenshot of it, and the console messages it logged."""
    common = [chromium(), "--headless", "--disable-gpu", "--no-sandbox", "--hide-scrollbars",
              "--no-first-run", "--user-data-dir=%s" % (str(screenshot) + ".profile"),
              "--enable-logging=stderr", "--v=0", "--window-size=1100,3000"]
    url = "file://" + str(page)
    # Under the sanitizer build the tests run with its runtime preloaded; the browser is not ours.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    dom = subprocess.run(common + ["--dump-dom", url], capture_output=True, text=True, timeout=120, env=env)
    shot = subprocess.run(common + ["--screenshot=%s" % screenshot, url], capture_output=True, text=True,
                          timeout=120, env=env)
    assert dom.returncode == 0 and shot.returncode == 0, dom.stderr[-2000:] + shot.stderr[-2000:]
    # Chromium logs every console message as "INFO:CONSOLE(line)]" (":CONSOLE:line]" lately).
    console = [line for line in (dom.stderr + shot.stderr).splitlines() if re.search(r":CONSOLE[:(]", line)]
    return dom.stdout, console


def test_the_browser_check_sees_console_errors_and_fetches(batch, tmp_path):
    page = tmp_path / "bad.html"
    page.write_text('<!DOCTYPE html><html><body><script>console.error("broken page")</script></body></html>')
    dom, console = open_in_browser(page, tmp_path / "bad.png")
    assert any("broken page" in line for line in console), console
    # The report's own page refuses to fetch anything, and says so on the console.
    source = (batch["reports"] / "r.html").read_text(encoding="utf-8")
    page.write_text(source.replace("</body>", '<img src="http://127.0.0.1:9/x.png"></body>'), encoding="utf-8")
    dom, console = open_in_browser(page, tmp_path / "bad.png")
    assert any("127.0.0.1:9/x.png" in line for line in console), console


def test_the_html_report_in_a_headless_browser(batch, tmp_path):
    from PIL import Image
    page = batch["reports"] / "r.html"
    screenshot = tmp_path / "report.png"
    dom, console = open_in_browser(page, screenshot)
    assert console == []

    exported = [r for r in batch["document"]["scenes"] if r["status"] == "exported"]
    assert dom.count('<figure class="curves">') == len(exported) == 2
    assert dom.count('src="data:image/png;base64,') == len(exported)
    source = page.read_text(encoding="utf-8")
    assert "http://" not in source and "https://" not in source  # nothing to fetch
    for record in exported:
        assert "changed %d keys" % sum(len(c["frames"]) for c in record["solver_changes"]) in dom
    # The joint tree and the failure with its cause and log lines.
    assert "<li>root<ul><li>chest<ul><li>head</li></ul></li></ul></li>" in dom
    failed = [r for r in batch["document"]["scenes"] if r["status"] == "failed"]
    assert '<span class="failed cause">%s</span>' % html_escaped(failed[0]["cause"]) in dom
    assert "[Console Log] Open " in dom
    # The hostile folder name is text wherever it appears, never markup.
    assert "<script" not in dom and "<i " not in dom and html_escaped(HOSTILE) in dom

    with Image.open(str(screenshot)) as image:
        assert image.size == (1100, 3000)
        assert len(image.convert("RGB").getcolors(1 << 20)) > 50  # drawn, not a blank page


def html_escaped(text):
    import html
    return html.escape(text, quote=False)


def test_hostile_names_in_the_page_and_a_report_that_cannot_be_written(tmp_path):
    hostile = '<img src=x onerror="alert(1)">'

    class Job:
        Scene = str(tmp_path / "a.ma")
        Output = str(tmp_path / "a.fbx")
        Status, Message, Seconds = "failed", hostile, 1.0
        LogLines = ["[Console Log] " + hostile + "\n"]

    page = report.render_html(*report.build([Job()], 1.0, str(tmp_path), str(tmp_path), True))
    assert hostile not in page and "<img" not in page
    assert page.count(html_escaped(hostile).replace('"', "&quot;")) == 3  # table, cause, log

    # A report that cannot be written is said so; the other is still written, whole.
    blocked = tmp_path / "file"
    blocked.write_text("")
    messages = []

    class Stream:
        write = messages.append
    ok = report.write_reports([Job()], 1.0, str(tmp_path), str(tmp_path), True,
                              json_path=str(tmp_path / "r.json"), html_path=str(blocked / "r.html"),
                              stream=Stream)
    assert ok is False and any("cannot write the report" in m for m in messages)
    assert json.loads((tmp_path / "r.json").read_text())["scenes"][0]["cause"] == hostile


def test_without_matplotlib_the_page_is_refused_with_the_way_to_get_it(monkeypatch):
    import sys
    assert report.html_available() is None
    monkeypatch.setitem(sys.modules, "matplotlib.figure", None)  # as if it were not installed
    assert "pip install 'vornik[report]'" in report.html_available()
