"""Analysing a realistic naming form and building 1,000,000 names from it: the native module
against the same two functions in plain Python, and building against str.format_map.

Ratios are plain-Python time divided by native time, from one run."""
from common import report, timed
from src.vornik.Data.Filemold import AnalyzeNamingForm, GetFileNameByForm

NAMES = 1_000_000
FORM = "{Project}_{Sequence}_{Shot}_{Task}_v{Version}.fbx"
VALUES = {"Project": "PRJ", "Sequence": "SQ010", "Shot": "SH0040", "Task": "Anim", "Version": 12}
NAME = "PRJ_SQ010_SH0040_Anim_v12.fbx"


# The two functions as plain Python, with the module's rules for stray "}" and pairless forms.
def PlainAnalyzeNamingForm(Form):
    SavedBracketIndex = {}
    FrontIndex = EndIndex = Counter = -1
    FileNameStruct = []
    VariableNameStorage = {}
    for Index, AtoZ in enumerate(Form):
        if AtoZ == "{":
            FrontIndex = Index
        elif AtoZ == "}" and FrontIndex != -1:
            EndIndex = Index
            SavedBracketIndex[len(SavedBracketIndex)] = [FrontIndex, EndIndex]
            FrontIndex = -1
    if not SavedBracketIndex:
        return VariableNameStorage, [Form]
    for Index, Pair in enumerate(SavedBracketIndex):
        FrontIndex, EndIndex = SavedBracketIndex[Pair]
        if Index <= 0:
            Counter += 1
            FileNameStruct.append(Form[0:FrontIndex])
        Counter += 1
        FileNameStruct.append(Form[FrontIndex:EndIndex + 1])
        VariableNameStorage[Counter] = Form[FrontIndex + 1:EndIndex]
        if Pair + 1 < len(SavedBracketIndex):
            Counter += 1
            FileNameStruct.append(Form[EndIndex + 1:SavedBracketIndex[Pair + 1][0]])
        if Pair + 1 >= len(SavedBracketIndex) and EndIndex < len(Form):
            FileNameStruct.append(Form[EndIndex + 1:len(Form)])
    return VariableNameStorage, FileNameStruct


def PlainGetFileNameByForm(GlobalVariables, VariableNameList, FileNameStructure):
    Temp = FileNameStructure
    for Var in VariableNameList.keys():
        try:
            CurrentValue = str(GlobalVariables[VariableNameList[Var]])
            Temp[Var] = str(CurrentValue)
        except KeyError:
            print("Can't Find [%s] variable on global variable list" % VariableNameList[Var])
    return "".join(Temp)


def analyse_all(analyse):
    for _ in range(NAMES):
        result = analyse(FORM)
    return result


def build_all(build, names, segments):
    for _ in range(NAMES):
        name = build(VALUES, names, list(segments))
    return name


def format_all():
    form, values = FORM, VALUES
    for _ in range(NAMES):
        name = form.format_map(values)
    return name


def main():
    plain_seconds, plain_result = timed(lambda: analyse_all(PlainAnalyzeNamingForm))
    native_seconds, native_result = timed(lambda: analyse_all(AnalyzeNamingForm))
    assert plain_result == native_result, (plain_result, native_result)
    report("AnalyzeNamingForm, 1,000,000 forms", plain_seconds, native_seconds)

    names, segments = native_result
    plain_seconds, plain_name = timed(lambda: build_all(PlainGetFileNameByForm, names, segments))
    native_seconds, native_name = timed(lambda: build_all(GetFileNameByForm, names, segments))
    format_seconds, format_name = timed(format_all)
    assert plain_name == native_name == format_name == NAME, (plain_name, native_name, format_name)
    report("GetFileNameByForm (with list copy), 1,000,000 names", plain_seconds, native_seconds)
    report("  against str.format_map on the same form", format_seconds, native_seconds)


if __name__ == "__main__":
    main()
