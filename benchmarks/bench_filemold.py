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


ROUNDS = 10  # the runs are interleaved round by round, so a busy machine slows all alike


def analyse(analyser):
    def run():
        for _ in range(NAMES // ROUNDS):
            result = analyser(FORM)
        return result
    return run


def build(builder, names, segments, copy=True):
    def run():
        values = VALUES
        if copy:
            for _ in range(NAMES // ROUNDS):
                name = builder(values, names, list(segments))
        else:
            filled = list(segments)  # every position is found, so one list can be refilled
            for _ in range(NAMES // ROUNDS):
                name = builder(values, names, filled)
        return name
    return run


def format_map():
    form, values = FORM, VALUES
    for _ in range(NAMES // ROUNDS):
        name = form.format_map(values)
    return name


def interleaved(*runs):
    """Total seconds of each run over all rounds, and each run's last result."""
    totals, results = [0.0] * len(runs), [None] * len(runs)
    for _ in range(ROUNDS):
        for i, run in enumerate(runs):
            seconds, results[i] = timed(run)
            totals[i] += seconds
    return totals, results


def main():
    (plain, native), (plain_result, native_result) = interleaved(
        analyse(PlainAnalyzeNamingForm), analyse(AnalyzeNamingForm))
    assert plain_result == native_result, (plain_result, native_result)
    report("AnalyzeNamingForm, 1,000,000 forms", plain, native)

    names, segments = native_result
    (plain, native, plain_refill, native_refill, formatted), results = interleaved(
        build(PlainGetFileNameByForm, names, segments), build(GetFileNameByForm, names, segments),
        build(PlainGetFileNameByForm, names, segments, copy=False),
        build(GetFileNameByForm, names, segments, copy=False), format_map)
    assert set(results) == {NAME}, results
    report("GetFileNameByForm, a fresh list(segments) each", plain, native)
    report("GetFileNameByForm, refilling one list", plain_refill, native_refill)
    report("str.format_map against GetFileNameByForm + copy", formatted, native)
    report("str.format_map against GetFileNameByForm, refill", formatted, native_refill)


if __name__ == "__main__":
    main()
