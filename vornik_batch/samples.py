"""Sample scenes for the simulated host, as Maya ASCII: skeletons with joint orients and a
rotation flip, a skinned-style model, a referenced prop and the scene configuration node that
holds each scene's playback range. `write_studio_scene` writes a larger scene the way another
tool (Maya itself) would, with the many nodes an export does not need."""
import math
import os

SKELETON = ["hip", "spine", "neck", "head"]


def write_samples(folder, count=6, broken=0):
    """Write `count` sample scenes (and the prop scenes they reference) under `folder`; the
    first `broken` of them are not scene files at all. Returns the scene folder."""
    from maya.scene import Scene, keys_with_flip  # the simulated Maya's scene model

    scenes = os.path.join(folder, "scenes")
    props = os.path.join(folder, "props")
    os.makedirs(scenes, exist_ok=True)
    os.makedirs(props, exist_ok=True)

    prop = Scene()
    prop.playback(1, 24)
    prop.transform("crate")
    prop.mesh("crateGeo", parent="crate")
    prop_path = os.path.join(props, "crate.ma")
    prop.save(prop_path)

    for index in range(count):
        path = os.path.join(scenes, "shot%03d.ma" % ((index + 1) * 10))
        if index < broken:
            with open(path, "w", encoding="utf-8") as f:
                f.write("this is not a scene\n")
            continue
        scene = Scene()
        last = 24 + 4 * (index % 3)
        scene.playback(1, last)
        parent = None
        for depth, name in enumerate(SKELETON):
            parent = scene.joint(name, parent, translateY=0.0 if depth == 0 else 10.0,
                                 jointOrientZ=0.0 if depth == 0 else 5.0 * depth)
        scene.key("spine", "rotateX", keys_with_flip(1, last, at=6 + index % 5))
        scene.key("hip", "translateY", [[1.0, 0.0], [float(last), 10.0 + index]])
        skinned_mesh(scene, "body")
        if index % 2:
            scene.reference(prop_path, namespace="crate")
        scene.save(path)
    return scenes


def skinned_mesh(scene, name, parent=None):
    """A model as a skinned mesh is saved: the visible shape without data of its own and the
    intermediate "...Orig" shape holding the geometry."""
    from maya.scene import _cube

    vertices, faces = _cube(20.0)
    scene.transform(name, parent)
    scene.add(name + "Shape", "mesh", name)
    scene.add(name + "ShapeOrig", "mesh", name, attributes={"intermediateObject": True},
              vertices=vertices, faces=faces)
    return name


def _numbers(values):
    return " ".join("%.6g" % v for v in values)


def write_studio_scene(path, prop_path, frames=120, joints=20, fps_unit="film"):
    """Write a Maya ASCII scene as Maya writes one: references (with edits and an animation
    curve connected to a placeholder), a skeleton of `joints` joints with orients keyed on every
    frame of 1..`frames`, a skinned mesh (visible shape + "Orig" shape with the data), cameras,
    skinCluster, tweak, groupId, objectSet, dagPose, lightLinker, displayLayer nodes, default
    nodes selected with `select -ne`, `rename -uid`, `addAttr`, `relationship`, a scene
    configuration script node and a Python script node. The referenced prop (a joint "root" and
    a mesh) is written to `prop_path`. Returns the joint names."""
    from maya.scene import Scene

    prop = Scene()
    prop.joint("root")
    prop.mesh("lid", parent="root")
    prop.save(prop_path)
    names = ["joint%d" % i for i in range(1, joints + 1)]
    out = []
    w = out.append
    w("//Maya ASCII 2018 scene")
    w("//Name: %s" % os.path.basename(path))
    w("//Last modified: Mon, Jan 01, 2018 10:00:00 AM")
    w("//Codeset: 1252")
    w('file -rdi 1 -ns "prop" -rfn "propRN" -op "v=0;" -typ "mayaAscii" "%s";' % prop_path)
    w('file -r -ns "prop" -dr 1 -rfn "propRN" -op "v=0;" -typ "mayaAscii" "%s";' % prop_path)
    w('requires maya "2018";')
    w('requires -nodeType "someRenderer" "renderPlugin" "1.0";')
    w("currentUnit -l centimeter -a degree -t %s;" % fps_unit)
    w('fileInfo "application" "maya";')
    w('fileInfo "product" "Maya 2018";')
    w('fileInfo "osv" "Microsoft Windows 8 , 64-bit  (Build 9200)\\n";')
    w('createNode transform -s -n "persp";')
    w('\trename -uid "0A1B2C3D-0000-0000-0000-000000000001";')
    w('\tsetAttr ".v" no;')
    w('\tsetAttr ".t" -type "double3" 28 21 28 ;')
    w('\tsetAttr ".r" -type "double3" -27.9 45 0 ;')
    w('createNode camera -s -n "perspShape" -p "persp";')
    w('\tsetAttr -k off ".v" no;')
    w('\tsetAttr ".fl" 34.999999999999993;')
    w('\tsetAttr ".imn" -type "string" "persp";')
    w('\tsetAttr ".hc" -type "string" "viewSet -p %camera";')
    for i, name in enumerate(names):
        parent = ' -p "%s"' % names[i - 1] if i else ""
        w('createNode joint -n "%s"%s;' % (name, parent))
        w('\trename -uid "0A1B2C3D-0000-0000-0001-%012d";' % i)
        w('\taddAttr -ci true -sn "liw" -ln "lockInfluenceWeights" -min 0 -max 1 -at "bool";')
        w('\tsetAttr ".uoc" 1;')
        w('\tsetAttr ".t" -type "double3" 0 %s 0 ;' % ("0" if i == 0 else "5"))
        w('\tsetAttr ".jo" -type "double3" %s 0 %s ;' % (_numbers([3.0 * (i % 4)]), _numbers([-2.5 * (i % 3)])))
        w('\tsetAttr ".ro" %d;' % (i % 6))
        w('\tsetAttr ".bps" -type "matrix" 1 0 0 0 0 1 0 0 0 0 1 0 0 %d 0 1;' % (5 * i))
        w('\tsetAttr ".radi" 0.5;')
    # A skinned mesh: the visible shape has only its display attributes, the Orig shape the data.
    w('createNode transform -n "body";')
    w('createNode mesh -n "bodyShape" -p "body";')
    w('\tsetAttr -k off ".v";')
    w('\tsetAttr -s 4 ".iog[0].og";')
    w('\tsetAttr ".vir" yes;')
    w('\tsetAttr ".uvst[0].uvsn" -type "string" "map1";')
    w('\tsetAttr ".cuvs" -type "string" "map1";')
    w('createNode mesh -n "bodyShapeOrig" -p "body";')
    w('\tsetAttr -k off ".v";')
    w('\tsetAttr ".io" yes;')
    w('\tsetAttr ".uvst[0].uvsn" -type "string" "map1";')
    w('\tsetAttr -s 4 ".uvst[0].uvsp[0:3]" -type "float2" 0 0 1 0 0 1 1 1;')
    w('\tsetAttr -s 5 ".vt[0:4]"  -10 0 10 10 0 10 -10 0 -10 10 0 -10')
    w('\t\t 0 20 0;')
    w('\tsetAttr -s 8 ".ed[0:7]"  0 1 0 1 3 0 3 2 0 2 0 0 0 4 0 1 4 0 3 4 0 2 4 0;')
    w('\tsetAttr -s 5 ".fc[0:4]" -type "polyFaces" ')
    w('\t\tf 4 0 1 2 3')
    w('\t\tmu 0 4 0 1 3 2')
    w('\t\tf 3 -1 4 -6')
    w('\t\tf 3 -2 5 -7')
    w('\t\tf 3 -3 6 -8')
    w('\t\tf 3 -4 7 -5 ;')
    w('\tsetAttr ".cd" -type "dataPolyComponent" Index_Data Edge 0 ;')
    w('createNode lightLinker -s -n "lightLinker1";')
    w('\tsetAttr -s 2 ".lnk";')
    w('createNode displayLayerManager -n "layerManager";')
    w('createNode displayLayer -n "defaultLayer";')
    w('createNode displayLayer -n "rigLayer";')
    w('\tsetAttr ".do" 1;')
    w('createNode reference -n "propRN";')
    w('\tsetAttr -s 2 ".phl";')
    w('\tsetAttr ".phl[1]" 0;')
    w('\tsetAttr ".phl[2]" 0;')
    w('\tsetAttr ".ed" -type "dataReferenceEdits" ')
    w('\t\t"propRN"')
    w('\t\t"propRN" 3')
    w('\t\t2 "|prop:root" "visibility" " 1"')
    w('\t\t2 "|prop:root" "translate" " -type \\"double3\\" 0 1 0"')
    w('\t\t5 4 "propRN" "|prop:root.rotateY" "propRN.placeHolderList[1]" "";')
    w('createNode reference -n "sharedReferenceNode";')
    w('\tsetAttr ".ed" -type "dataReferenceEdits" ')
    w('\t\t"sharedReferenceNode";')
    w('createNode skinCluster -n "skinCluster1";')
    w('\tsetAttr -s 5 ".wl";')
    for v in range(5):
        w('\tsetAttr ".wl[%d].w[0]"  1;' % v)
    w('\tsetAttr -s %d ".pm";' % joints)
    w('\tsetAttr ".pm[0]" -type "matrix" 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1;')
    w('\tsetAttr ".gm" -type "matrix" 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1;')
    w('\tsetAttr -s %d ".ma";' % joints)
    w('\tsetAttr ".ucm" yes;')
    w('createNode tweak -n "tweak1";')
    w('createNode objectSet -n "skinCluster1Set";')
    w('\tsetAttr ".ihi" 0;')
    w('\tsetAttr ".vo" yes;')
    w('createNode groupId -n "skinCluster1GroupId";')
    w('\tsetAttr ".ihi" 0;')
    w('createNode groupParts -n "skinCluster1GroupParts";')
    w('\tsetAttr ".ihi" 0;')
    w('\tsetAttr ".ic" -type "componentList" 1 "vtx[*]";')
    w('createNode dagPose -n "bindPose1";')
    w('\tsetAttr -s %d ".wm";' % joints)
    w('\tsetAttr -s %d ".xm";' % joints)
    w('\tsetAttr ".xm[0]" -type "matrix" "xform" 1 1 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 0 0 1 1 1 1 yes;')
    w('\tsetAttr ".bp" yes;')
    w('createNode script -n "uiConfigurationScriptNode";')
    w('\tsetAttr ".b" -type "string" (')
    w('\t\t"// Maya Mel UI Configuration File.\\n//\\n//  This script is machine generated.  Edit at your own risk.\\n//\\n"')
    w('\t\t+ "global string $gMainPane;\\nif (`paneLayout -exists $gMainPane`) {\\n\\t$gUseScenePanelConfig = 1;\\n}\\n");')
    w('\tsetAttr ".st" 3;')
    w('createNode script -n "sceneConfigurationScriptNode";')
    w('\tsetAttr ".b" -type "string" "playbackOptions -min 1 -max %d -ast 1 -aet %d ";' % (frames, frames + 10))
    w('\tsetAttr ".st" 6;')
    w('createNode script -n "studioOnOpen";')
    w('\tsetAttr ".b" -type "string" "import os\\nos.environ[\\"VORNIK_STUDIO_SCENE\\"] = \\"opened\\"\\n";')
    w('\tsetAttr ".st" 1;')
    w('\tsetAttr ".stp" 1;')
    w('createNode animCurveTA -n "prop_root_rotateY";')
    w('\tsetAttr ".tan" 18;')
    w('\tsetAttr ".wgt" no;')
    w('\tsetAttr -s 2 ".ktv[0:1]"  1 0 %d 90;' % frames)
    for i, name in enumerate(names):
        for axis in "XYZ":
            w('createNode animCurveTA -n "%s_rotate%s";' % (name, axis))
            w('\tsetAttr ".tan" 18;')
            w('\tsetAttr ".wgt" no;')
            keys = []
            for f in range(1, frames + 1):
                value = 40.0 * math.sin((f + i) / 9.0 + "XYZ".index(axis))
                if axis == "X" and name == names[1] and f >= frames // 2:
                    value += 360.0  # a flip for the gimbal solver
                keys.append("%d %s" % (f, _numbers([value])))
            w('\tsetAttr -s %d ".ktv[0:%d]"  %s;' % (frames, frames - 1, " ".join(keys)))
    w('createNode animCurveTL -n "%s_translateY";' % names[0])
    w('\tsetAttr ".tan" 18;')
    w('\tsetAttr ".wgt" no;')
    w('\tsetAttr -s 2 ".ktv[0:1]"  1 0 %d 15;' % frames)
    w("select -ne :time1;")
    w('\tsetAttr ".o" 1;')
    w('\tsetAttr ".unw" 1;')
    w("select -ne :hardwareRenderingGlobals;")
    w('\tsetAttr ".otfna" -type "stringArray" 2 "NURBS Curves" "NURBS Surfaces"  ;')
    w("select -ne :renderPartition;")
    w('\tsetAttr -s 2 ".st";')
    w("select -ne :initialShadingGroup;")
    w('\tsetAttr ".ro" yes;')
    w("select -ne :defaultRenderGlobals;")
    w('\tsetAttr ".ren" -type "string" "arnold";')
    w("select -ne :ikSystem;")
    w('\tsetAttr -s 4 ".sol";')
    w('connectAttr "prop_root_rotateY.o" "propRN.phl[1]";')
    for name in names:
        for axis in "XYZ":
            w('connectAttr "%s_rotate%s.o" "%s.r%s";' % (name, axis, name, axis.lower()))
    w('connectAttr "%s_translateY.o" "%s.translateY";' % (names[0], names[0]))
    for i, name in enumerate(names[1:]):
        w('connectAttr "%s.s" "%s.is";' % (names[i], name))
    w('connectAttr "skinCluster1GroupId.id" "bodyShape.iog.og[0].gid";')
    w('connectAttr "skinCluster1Set.mwc" "bodyShape.iog.og[0].gco";')
    w('connectAttr "skinCluster1.og[0]" "bodyShape.i";')
    w('connectAttr "bodyShapeOrig.w" "skinCluster1GroupParts.ig";')
    w('connectAttr "%s.wm" "skinCluster1.ma[0]";' % names[0])
    w('connectAttr "rigLayer.di" "%s.do";' % names[0])
    w('connectAttr ":defaultColorMgtGlobals.cme" "imagePlaneShape1.cme";')
    w('relationship "link" ":lightLinker1" ":initialShadingGroup.message" ":defaultLightSet.message";')
    w('relationship "shadowLink" ":lightLinker1" ":initialShadingGroup.message" ":defaultLightSet.message";')
    w('dataStructure -fmt "raw" -as "name=externalContentTable:string=node:string=key";')
    w('lockNode -l 1 ;')
    w('connectAttr "layerManager.dli[0]" "defaultLayer.id";')
    w('connectAttr "bodyShape.iog" ":initialShadingGroup.dsm" -na;')
    w("// End of %s" % os.path.basename(path))
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(out) + "\n")
    return names
