// Filemold: naming forms. A form is text in which variable names stand between curly
// brackets; AnalyzeNamingForm splits it once into literal and bracketed segments, and
// GetFileNameByForm fills the bracketed ones from a dictionary of values and joins them.
//
// Both functions behave as their plain-Python versions do for any argument: a str (or a str
// subclass that keeps str's iteration, slicing and length) is scanned code point by code
// point; anything else is iterated, compared and sliced through the object protocols.
#include <vornik/runtime.hpp>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// AnalyzeNamingForm ---------------------------------------------------------------------

struct Pair {
    Py_ssize_t front, end;
};

// The recorded bracket pairs of one form, in the order of their closing brackets. Forms
// hold a handful of pairs, so they live on the stack unless a form is unusually long.
class Pairs {
public:
    void push(Py_ssize_t front, Py_ssize_t end) {
        if (count_ < kLocal) local_[count_] = {front, end};
        else spill_.push_back({front, end});
        ++count_;
    }
    Py_ssize_t size() const { return count_; }
    const Pair& operator[](Py_ssize_t i) const { return i < kLocal ? local_[i] : spill_[i - kLocal]; }

private:
    static constexpr Py_ssize_t kLocal = 32;
    Pair local_[kLocal];
    std::vector<Pair> spill_;
    Py_ssize_t count_ = 0;
};

// The bracket scan. A "{" opens a pair (a later one replaces an earlier, unclosed one); a
// "}" closes the open pair. Once a pair is closed nothing is open, so a "}" that follows it
// without a new "{" is text, as is a "}" before any "{".
template <typename Char>
void scan_code_points(const void* data, Py_ssize_t length, Pairs& pairs) {
    const Char* s = static_cast<const Char*>(data);
    Py_ssize_t front = -1;
    for (Py_ssize_t i = 0; i < length; ++i) {
        Char c = s[i];
        if (c == '{') {
            front = i;
        } else if (c == '}' && front != -1) {
            pairs.push(front, i);
            front = -1;
        }
    }
}

void scan_text(PyObject* form, Pairs& pairs) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_GetLength(form) < 0) vn::raise_current();  // readies a legacy string made by old C API
#endif
    const void* data = PyUnicode_DATA(form);
    Py_ssize_t length = PyUnicode_GET_LENGTH(form);
    switch (PyUnicode_KIND(form)) {
        case PyUnicode_1BYTE_KIND: scan_code_points<Py_UCS1>(data, length, pairs); break;
        case PyUnicode_2BYTE_KIND: scan_code_points<Py_UCS2>(data, length, pairs); break;
        default: scan_code_points<Py_UCS4>(data, length, pairs); break;
    }
}

// `item == text`, taken as a condition.
bool equals(PyObject* item, py::handle text) {
    py::object result = vn::steal(PyObject_RichCompare(item, text.ptr(), Py_EQ));
    int truth = PyObject_IsTrue(result.ptr());
    if (truth < 0) vn::raise_current();
    return truth;
}

// The same scan over any iterable, item by item, as `for Index, AtoZ in enumerate(Form)`.
void scan_items(PyObject* form, Pairs& pairs) {
    py::object iterator = vn::steal(PyObject_GetIter(form));
    Py_ssize_t front = -1;
    for (Py_ssize_t index = 0;; ++index) {
        py::object item = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
        if (!item) {
            if (PyErr_Occurred()) vn::raise_current();
            break;
        }
        if (equals(item.ptr(), VN_ID("{"))) {
            front = index;
        } else if (equals(item.ptr(), VN_ID("}")) && front != -1) {
            pairs.push(front, index);
            front = -1;
        }
    }
}

// Slices and length of a str that slices as str does: no Python code runs.
struct TextForm {
    PyObject* form;
    PyObject* slice(Py_ssize_t start, Py_ssize_t stop) const { return PyUnicode_Substring(form, start, stop); }
    Py_ssize_t length() const { return PyUnicode_GET_LENGTH(form); }
};

// Slices and length through the object protocols: `Form[start:stop]`, `len(Form)`.
struct ObjectForm {
    PyObject* form;
    PyObject* slice(Py_ssize_t start, Py_ssize_t stop) const {
        py::object a = vn::steal(PyLong_FromSsize_t(start)), b = vn::steal(PyLong_FromSsize_t(stop));
        py::object range = vn::steal(PySlice_New(a.ptr(), b.ptr(), nullptr));
        return PyObject_GetItem(form, range.ptr());
    }
    Py_ssize_t length() const {
        Py_ssize_t n = PyObject_Size(form);
        if (n < 0) vn::raise_current();
        return n;
    }
};

void append(py::handle list, PyObject* item) {
    py::object held = vn::steal(item);
    if (PyList_Append(list.ptr(), held.ptr()) < 0) vn::raise_current();
}

// Segment building: the text before the first pair, then each pair with its brackets and the
// text up to the next pair (or, after the last pair, to the end of the form); each pair's
// inner text is recorded under the position of its bracketed segment.
template <typename Form>
py::object analysed(const Form& form, const Pairs& pairs) {
    py::dict VariableNameStorage;
    py::list FileNameStruct;
    if (pairs.size() == 0) {
        // Nothing to fill: the form is its own name.
        FileNameStruct.append(py::handle(form.form));
        return py::make_tuple(VariableNameStorage, FileNameStruct);
    }
    Py_ssize_t Counter = -1;
    for (Py_ssize_t Pair = 0; Pair < pairs.size(); ++Pair) {
        Py_ssize_t FrontIndex = pairs[Pair].front, EndIndex = pairs[Pair].end;
        if (Pair == 0) {
            ++Counter;
            append(FileNameStruct, form.slice(0, FrontIndex));
        }
        ++Counter;
        append(FileNameStruct, form.slice(FrontIndex, EndIndex + 1));
        py::object name = vn::steal(form.slice(FrontIndex + 1, EndIndex));
        if (PyUnicode_CheckExact(name.ptr())) {
            // Interned like an identifier, the name finds its value in a dict keyed by string
            // literals on its first probe, without comparing characters, each time it is built.
            PyObject* interned = name.release().ptr();
            PyUnicode_InternInPlace(&interned);
            name = vn::steal(interned);
        }
        py::object position = vn::steal(PyLong_FromSsize_t(Counter));
        if (PyDict_SetItem(VariableNameStorage.ptr(), position.ptr(), name.ptr()) < 0) vn::raise_current();
        if (Pair + 1 < pairs.size()) {
            ++Counter;
            append(FileNameStruct, form.slice(EndIndex + 1, pairs[Pair + 1].front));
        } else if (EndIndex < form.length()) {
            append(FileNameStruct, form.slice(EndIndex + 1, form.length()));
        }
    }
    return py::make_tuple(VariableNameStorage, FileNameStruct);
}

// A str whose type leaves iteration, slicing and len() to str itself.
bool plain_text(PyObject* form) {
    if (PyUnicode_CheckExact(form)) return true;
    if (!PyUnicode_Check(form)) return false;
    PyTypeObject* t = Py_TYPE(form);
    return t->tp_iter == PyUnicode_Type.tp_iter && t->tp_as_mapping && t->tp_as_sequence &&
           t->tp_as_mapping->mp_subscript == PyUnicode_Type.tp_as_mapping->mp_subscript &&
           t->tp_as_mapping->mp_length == PyUnicode_Type.tp_as_mapping->mp_length &&
           t->tp_as_sequence->sq_length == PyUnicode_Type.tp_as_sequence->sq_length;
}

py::object AnalyzeNamingForm(vn::Frame& f) {
    PyObject* Form = f[0].ptr();
    Pairs pairs;
    if (plain_text(Form)) {
        scan_text(Form, pairs);
        return analysed(TextForm{Form}, pairs);
    }
    scan_items(Form, pairs);
    return analysed(ObjectForm{Form}, pairs);
}

// GetFileNameByForm ---------------------------------------------------------------------

// dict[key] as a new reference; NULL for a missing key, with an exception set only if the
// lookup failed. Names are interned when a form is analysed, so a dict keyed by string
// literals finds them on its first probe by identity.
inline PyObject* value_in(PyObject* dict, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* value = nullptr;
    PyDict_GetItemRef(dict, key, &value);
    return value;
#else
    PyObject* value = PyDict_GetItemWithError(dict, key);
    Py_XINCREF(value);
    return value;
#endif
}

// For a key a dict lookup did not find: KeyError(key), unless the lookup itself failed.
void set_missing(PyObject* key) {
    if (PyErr_Occurred()) return;
    PyObject* args = PyTuple_Pack(1, key);
    if (args) {
        PyErr_SetObject(PyExc_KeyError, args);
        Py_DECREF(args);
    }
}

// mapping[key] as a new reference, or NULL with the exception set (a dict raises
// KeyError(key) for a missing key, as dict itself does).
PyObject* item_of(PyObject* mapping, PyObject* key) {
    if (!PyDict_CheckExact(mapping)) return PyObject_GetItem(mapping, key);
    PyObject* value = value_in(mapping, key);
    if (!value) set_missing(key);
    return value;
}

// An exact int that fits a machine word, read without raising: true with its value in
// *value, false for any other int.
inline bool small_int(PyObject* number, Py_ssize_t* value) {
#if PY_VERSION_HEX >= 0x030C0000
    if (!PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(number))) return false;
    *value = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(number));
    return true;
#else
    int overflow;
    long result = PyLong_AsLongAndOverflow(number, &overflow);
    if (overflow) return false;
    *value = static_cast<Py_ssize_t>(result);
    return true;
#endif
}

// An exact int as a list position: the positions an analysis makes are small, and are read
// straight from the int; PyLong_AsSsize_t does the rest.
inline Py_ssize_t position_of(PyObject* index) {
    Py_ssize_t i;
    if (small_int(index, &i)) return i;
    return PyLong_AsSsize_t(index);
}

// list[i] = value for a position already inside the list (negative counts from the end):
// false, with nothing done, for any other position.
VN_ALWAYS_INLINE bool replace_at(PyObject* list, Py_ssize_t i, PyObject* value) {
    Py_ssize_t n = PyList_GET_SIZE(list);
    if (i < 0) i += n;
    if (i < 0 || i >= n) return false;
    PyObject* old = PyList_GET_ITEM(list, i);
    Py_INCREF(value);
    PyList_SET_ITEM(list, i, value);
    Py_DECREF(old);  // last: releasing the old item may run code
    return true;
}

// sequence[index] = value; a list with an int index is written in place.
VN_ALWAYS_INLINE int store(PyObject* sequence, PyObject* index, PyObject* value) {
    if (PyList_CheckExact(sequence) && PyLong_CheckExact(index)) {
        Py_ssize_t i = position_of(index);
        if (i == -1 && PyErr_Occurred()) {
            PyErr_Clear();  // too large for a position: let the list word the error
        } else {
            if (replace_at(sequence, i, value)) return 0;
            PyErr_SetString(PyExc_IndexError, "list assignment index out of range");
            return -1;
        }
    }
    return PyObject_SetItem(sequence, index, value);
}

// str(value) for an int that fits a long long: its decimal digits, written directly.
// Small non-negative numbers (versions, takes, frames) are made once and shared, as the
// interpreter shares small ints: a str is immutable, so nobody can tell.
constexpr long long kShared = 1000;
PyObject* shared[kShared];

PyObject* decimal_text(long long number) {
    if (number >= 0 && number < kShared && shared[number]) {
        Py_INCREF(shared[number]);
        return shared[number];
    }
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    unsigned long long magnitude = number < 0 ? 0ull - static_cast<unsigned long long>(number)
                                              : static_cast<unsigned long long>(number);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (number < 0) *--p = '-';
    PyObject* text = PyUnicode_New(end - p, 127);
    if (!text) return nullptr;
    std::memcpy(PyUnicode_DATA(text), p, static_cast<size_t>(end - p));
    if (number >= 0 && number < kShared) {
        Py_INCREF(text);
        shared[number] = text;  // kept for the life of the process, like an interned name
    }
    return text;
}

// str(str(value)): the value's own text as an exact str (a str subclass loses its type).
VN_NOINLINE PyObject* text_of(PyObject* value) {
    if (PyUnicode_CheckExact(value)) {
        Py_INCREF(value);
        return value;
    }
    if (PyLong_CheckExact(value)) {
        int overflow;
        long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (!overflow && !(number == -1 && PyErr_Occurred())) return decimal_text(number);
        PyErr_Clear();
    }
    PyObject* CurrentValue = PyObject_Str(value);
    if (!CurrentValue) return nullptr;
    PyObject* text = PyObject_Str(CurrentValue);
    Py_DECREF(CurrentValue);
    return text;
}

// The text of a value that is its own text, or of a small number whose text was made before;
// NULL, with no exception set, for any other value. No code runs and no reference is taken:
// the text lives as long as the value, or for the life of the process.
inline PyObject* ready_text(PyObject* value) {
    if (PyUnicode_CheckExact(value)) return value;
    Py_ssize_t number;
    if (PyLong_CheckExact(value) && small_int(value, &number) && number >= 0 && number < kShared)
        return shared[number];
    return nullptr;
}

// One position: Temp[Var] = str(str(GlobalVariables[Name])). Returns -1 with the exception set.
VN_ALWAYS_INLINE int fill(PyObject* GlobalVariables, PyObject* Name, PyObject* Temp, PyObject* Var) {
    PyObject* value;
    if (PyDict_CheckExact(GlobalVariables)) {
        value = value_in(GlobalVariables, Name);
        if (!value) {
            set_missing(Name);
            return -1;
        }
        // The usual case: a value whose text is ready, stored into a list at an int position.
        if (PyList_CheckExact(Temp) && PyLong_CheckExact(Var)) {
            if (PyObject* text = ready_text(value)) {
                int result = store(Temp, Var, text);
                Py_DECREF(value);
                return result;
            }
        }
    } else {
        value = PyObject_GetItem(GlobalVariables, Name);
        if (!value) return -1;
    }
    PyObject* text = text_of(value);
    Py_DECREF(value);
    if (!text) return -1;
    int result = store(Temp, Var, text);
    Py_DECREF(text);
    return result;
}

// The segments of a name are a few characters long, too short for a call to memcpy to pay:
// they are copied as two (possibly overlapping) words of the widest size that fits.
template <typename Word>
inline void copy_ends(char* out, const char* in, Py_ssize_t length) {
    Word first, last;
    std::memcpy(&first, in, sizeof(Word));
    std::memcpy(&last, in + length - sizeof(Word), sizeof(Word));
    std::memcpy(out, &first, sizeof(Word));
    std::memcpy(out + length - sizeof(Word), &last, sizeof(Word));
}

inline void copy_short(char* out, const char* in, Py_ssize_t length) {
    if (length > 16) std::memcpy(out, in, static_cast<size_t>(length));
    else if (length >= 8) copy_ends<uint64_t>(out, in, length);
    else if (length >= 4) copy_ends<uint32_t>(out, in, length);
    else if (length >= 2) copy_ends<uint16_t>(out, in, length);
    else if (length == 1) *out = *in;
}

// Joins a list of exact str items whose characters are all ASCII (the usual file name). A
// name that fits the buffer is gathered there in one pass over the items and copied once into
// its str; a longer one reads the lengths first. NULL, with no exception set, for any other
// list.
PyObject* joined_ascii(PyObject* Temp) {
    char buffer[256];
    Py_ssize_t count = PyList_GET_SIZE(Temp), length = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyList_GET_ITEM(Temp, i);
        if (!PyUnicode_CheckExact(item) || !PyUnicode_IS_COMPACT_ASCII(item)) return nullptr;
        Py_ssize_t size = PyUnicode_GET_LENGTH(item);
        if (size > static_cast<Py_ssize_t>(sizeof buffer) - length) {
            length = -1;
            break;
        }
        copy_short(buffer + length, reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(item)), size);
        length += size;
    }
    if (length >= 0) {
        PyObject* result = PyUnicode_New(length, 127);
        if (result) std::memcpy(PyUnicode_DATA(result), buffer, static_cast<size_t>(length));
        return result;
    }
    length = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyList_GET_ITEM(Temp, i);
        if (!PyUnicode_CheckExact(item) || !PyUnicode_IS_COMPACT_ASCII(item)) return nullptr;
        length += PyUnicode_GET_LENGTH(item);
    }
    PyObject* result = PyUnicode_New(length, 127);
    if (!result) return nullptr;
    char* out = static_cast<char*>(PyUnicode_DATA(result));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyList_GET_ITEM(Temp, i);
        Py_ssize_t size = PyUnicode_GET_LENGTH(item);
        copy_short(out, reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(item)), size);
        out += size;
    }
    return result;
}

// "".join(Temp): ASCII lists of two or more str items are joined here; anything else, and
// every error, is left to str.join itself.
PyObject* joined(PyObject* Temp) {
    if (PyList_CheckExact(Temp) && PyList_GET_SIZE(Temp) >= 2) {
        PyObject* result = joined_ascii(Temp);
        if (result || PyErr_Occurred()) return result;
    }
    static PyObject* empty = vn::intern("");
    return PyUnicode_Join(empty, Temp);
}

// The except-KeyError branch for one position: the KeyError is the exception being handled
// (sys.exc_info() and the context of anything raised meanwhile), the variable name is
// looked up again and the missing-variable line is printed.
void report_missing(vn::Frame& f, PyObject* VariableNameList, PyObject* Var) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback) PyException_SetTraceback(value, traceback);
    PyObject *saved_type, *saved_value, *saved_traceback;
    PyErr_GetExcInfo(&saved_type, &saved_value, &saved_traceback);
    PyErr_SetExcInfo(type, value, traceback);
    struct Restore {
        PyObject *t, *v, *tb;
        ~Restore() { PyErr_SetExcInfo(t, v, tb); }
    } restore{saved_type, saved_value, saved_traceback};

    py::object name = vn::steal(item_of(VariableNameList, Var));
    static PyObject* message = vn::intern("Can't Find [%s] variable on global variable list");
    f.print(vn::steal(PyNumber_Remainder(message, name.ptr())));
}

// After a failed fill: a KeyError is a missing variable, anything else propagates.
VN_NOINLINE void fill_failed(vn::Frame& f, PyObject* VariableNameList, PyObject* Var) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) vn::raise_current();
    report_missing(f, VariableNameList, Var);
}

py::object GetFileNameByForm(vn::Frame& f) {
    PyObject* GlobalVariables = f[0].ptr();
    PyObject* VariableNameList = f[1].ptr();
    PyObject* Temp = f[2].ptr();  // the caller's own list: filled in place

    if (PyDict_CheckExact(VariableNameList)) {
        // for Var in VariableNameList.keys(), walked as the dict's own key iterator walks it,
        // with its checks against changes made meanwhile by the values' conversions.
        Py_ssize_t position = 0, expected = PyDict_GET_SIZE(VariableNameList), left = expected;
        PyObject *key, *name;
        for (;;) {
            if (PyDict_GET_SIZE(VariableNameList) != expected)
                vn::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            if (!PyDict_Next(VariableNameList, &position, &key, &name)) break;
            if (left-- == 0) vn::raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
            py::object Var = vn::borrow(key), Name = vn::borrow(name);
            if (!PyLong_CheckExact(key) && !PyUnicode_CheckExact(key)) {
                // A key with its own hashing or equality: VariableNameList[Var] runs that code.
                PyObject* looked_up = item_of(VariableNameList, key);
                if (!looked_up) {
                    if (!PyErr_ExceptionMatches(PyExc_KeyError)) vn::raise_current();
                    report_missing(f, VariableNameList, key);
                    continue;
                }
                Name = vn::steal(looked_up);
            }
            if (fill(GlobalVariables, Name.ptr(), Temp, Var.ptr()) != 0) fill_failed(f, VariableNameList, Var.ptr());
        }
    } else {
        py::object keys = vn::steal(PyObject_CallMethodNoArgs(VariableNameList, VN_ID("keys").ptr()));
        py::object iterator = vn::steal(PyObject_GetIter(keys.ptr()));
        for (;;) {
            py::object Var = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
            if (!Var) {
                if (PyErr_Occurred()) vn::raise_current();
                break;
            }
            PyObject* Name = item_of(VariableNameList, Var.ptr());
            if (!Name) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) vn::raise_current();
                report_missing(f, VariableNameList, Var.ptr());
                continue;
            }
            py::object held = vn::steal(Name);
            if (fill(GlobalVariables, Name, Temp, Var.ptr()) != 0) fill_failed(f, VariableNameList, Var.ptr());
        }
    }
    return vn::steal(joined(Temp));
}

// module ---------------------------------------------------------------------------------

void Filemold(vn::Module& m) {
    m.def("AnalyzeNamingForm", vn::Signature{"Form"}.positional(), AnalyzeNamingForm, py::tuple(),
          "Split a naming form into ({position: variable name}, [segments]).");
    m.def("GetFileNameByForm", {"GlobalVariables", "VariableNameList", "FileNameStructure"},
          GetFileNameByForm, py::tuple(),
          "Fill the segment list in place from GlobalVariables and return the joined name.");
}

}  // namespace

VN_MODULE(Filemold, Filemold, "Naming forms: variables in curly brackets, and file names built from them.")
