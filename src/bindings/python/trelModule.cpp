// The native half of the Python module trel (imported as trel._trel): a log
// handle, a cursor type whose iteration is written against the C API of
// Python for speed, and the record types. trel/__init__.py adds follow(),
// messages() and the logging handler.
#include <pybind11/pybind11.h>

#include <datetime.h>
#include <structmember.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "trel.h"

namespace py = pybind11;

namespace {

// A refused lock is asked for again within the commands' one bound,
// TREL_LOCK_WAIT_MS from the first refusal, then the call fails.
class LockWait {
public:
    // The first call starts the clock and later calls compare against it, so one object gives a
    // single deadline however many library calls share it. Use a new LockWait for each operation;
    // an old one may already have run out.
    bool again() {
        const auto now = std::chrono::steady_clock::now();
        if (!waiting_) {
            waiting_ = true;
            giveUpAt_ = now + std::chrono::milliseconds(TREL_LOCK_WAIT_MS);
        }
        return now < giveUpAt_;
    }

private:
    bool waiting_ = false;
    std::chrono::steady_clock::time_point giveUpAt_{};
};

// One library handle, shared by a Log and its cursors: a cursor borrows the
// handle, so the handle lives until the last of them is gone.
struct Handle {
    // Handles are shared through HandlePtr and must not be copied: a copy would hold the same
    // pointer and destroy the library's log twice.
    TrelLog* log = nullptr;
    std::string path;
    ~Handle() { trel_destroy(log); }
};
using HandlePtr = std::shared_ptr<Handle>;

// These four are set once by the module's init and keep their own references, so they stay valid
// even if a script deletes the matching attribute of the module.
PyObject* gErrorType = nullptr;    // trel.Error
PyTypeObject* gRecordType = nullptr;   // trel.Record
PyTypeObject* gMessageType = nullptr;  // trel.Message
PyObject* gEpoch = nullptr;        // 1970-01-01 UTC, aware

// A C result and the errno it came with, read before anything can change it.
struct Outcome {
    int code = TREL_OK;
    int err = 0;
};

// Wrap the library call directly in this, before the GIL is taken back: taking it can run system
// calls that overwrite errno. For codes other than TREL_ERR_ERRNO errno means nothing, so 0 is
// stored.
Outcome outcome(int code) { return {code, code == TREL_ERR_ERRNO ? errno : 0}; }

// A path as Python names it (undecodable bytes as surrogates).
py::object fs_name(const std::string& path) {
    // This decodes as Python's own file functions do, so the name can be encoded back to exactly
    // the same bytes.
    PyObject* name = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (name == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(name);
}

// Raises trel.Error(message) with .code, .errno, .filename and .message.
[[noreturn]] void raise(Outcome o, const std::string& path = {}) {
    // Needs the GIL, as everything below creates Python objects. Callers leave their
    // gil_scoped_release block before they come here.
    std::string message = o.code == TREL_ERR_ERRNO ? std::strerror(o.err) : trel_error_str(o.code);
    py::object text = py::str(message);
    if (!path.empty()) text = fs_name(path) + py::str(": ") + text;
    // The exception object is built by hand, not by PyErr_SetString, so that the attributes can be
    // put on it before it is raised.
    py::object error = py::reinterpret_borrow<py::object>(gErrorType)(text);
    error.attr("code") = o.code;
    error.attr("errno") = o.code == TREL_ERR_ERRNO ? py::object(py::int_(o.err)) : py::object(py::none());
    error.attr("filename") = path.empty() ? py::object(py::none()) : fs_name(path);
    error.attr("message") = message;
    PyErr_SetObject(gErrorType, error.ptr());
    // error_already_set takes over the error just set; pybind11 gives it back to Python at the
    // binding's edge. A plain C slot such as cursor_iternext has no such edge and must catch it.
    throw py::error_already_set();
}

// Text for the C API: a str becomes UTF-8; a NUL would end the C string
// early and lose the rest, so it is refused.
std::string c_text(py::handle value, const char* what) {
    std::string text;
    if (PyUnicode_Check(value.ptr())) {
        Py_ssize_t size = 0;
        // The UTF-8 bytes belong to the str object, so they are copied; the copy can then be used
        // without the GIL. Lone surrogates cannot be encoded and end in Python's
        // UnicodeEncodeError.
        const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        if (data == nullptr) throw py::error_already_set();
        text.assign(data, static_cast<size_t>(size));
    } else if (PyBytes_Check(value.ptr())) {
        text.assign(PyBytes_AS_STRING(value.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(value.ptr())));
    } else {
        throw py::type_error(std::string(what) + " must be str or bytes");
    }
    if (text.find('\0') != std::string::npos) throw py::value_error(std::string(what) + " holds a NUL byte");
    return text;
}

// An integer argument in 0 to max; any other type is a TypeError, as
// Python's own calls make it (no float or str is taken for a number).
unsigned long long checked(py::handle value, unsigned long long max, const char* what) {
    PyObject* index = PyNumber_Index(value.ptr());
    if (index == nullptr) throw py::error_already_set();
    int overflow = 0;
    // A value too large for long long sets overflow and returns -1 without a Python error: 2**70
    // gives overflow 1 and falls to the range check below, so it ends as a ValueError and not as
    // an OverflowError.
    const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // The sign is tested before the cast, since -1 cast to unsigned would be the largest value
    // there is. Callers pass the maximum of their own type, so their narrowing casts lose nothing.
    if (overflow != 0 || v < 0 || static_cast<unsigned long long>(v) > max)
        throw py::value_error(std::string(what) + " must be between 0 and " + std::to_string(max));
    return static_cast<unsigned long long>(v);
}

// A record's text as read() gives it: up to a NUL, without the final newline.
size_t text_length(const char* text, size_t length) {
    // The NUL is looked for first, so a newline just before the padding is found: the five bytes
    // "ab", newline, NUL, NUL are cut to 3 and then to 2. Only one newline goes; an empty text
    // stays at 0.
    if (const void* nul = std::memchr(text, '\0', length)) length = static_cast<const char*>(nul) - text;
    if (length > 0 && text[length - 1] == '\n') --length;
    return length;
}

PyObject* make_text(const char* text, size_t length, bool raw) {
    // Returns a new reference, or null with a Python error set; the callers check for that.
    if (raw) return PyBytes_FromStringAndSize(text, static_cast<Py_ssize_t>(length));
    // Records are bytes; a log may hold any of them, so bad UTF-8 must not
    // stop a reader (the raw form keeps them exactly).
    return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), "replace");
}

#ifdef TREL_REC_TAIL
// Decides at compile time whether records carry a marks field. The field tables, their counts and
// the code that fills the items all depend on it and have to agree.
constexpr bool kHaveMarks = true;
#else
constexpr bool kHaveMarks = false;
#endif

// Log::cursor receives these as plain integers, text 0, raw 1 and message 2, so changing the order
// changes what existing callers get.
enum class Kind { text, raw, message };

// A Message from a record's text, or null with a Python error set.
PyObject* make_message(uint32_t number, const char* text, size_t length, unsigned marks) {
    TrelMsg m;
    // Text that does not parse as a message is no error: the record still comes out, with its
    // whole text in item 7 and None in the items only a message has.
    const bool parsed = trel_parse_msg(text, length, &m) == 1;
    PyObject* msg = PyStructSequence_New(gMessageType);
    if (msg == nullptr) return nullptr;
    // SET_ITEM takes over the reference, even a null one. Because set reports null as false, the
    // chains of && below stop at the first failure, before another Python call runs with an error
    // pending.
    auto set = [&](int i, PyObject* v) {
        PyStructSequence_SET_ITEM(msg, i, v);
        return v != nullptr;
    };
    // Py_RETURN_NONE returns from the lambda with a new reference, which set then gives to the
    // tuple.
    auto none = [] { Py_RETURN_NONE; };
    bool ok = set(0, PyLong_FromUnsignedLong(number));
    if (parsed) {
        const int64_t us = m.iTimeMicros;
        const int64_t day = 86400LL * 1000000LL;
        // Division in C++ rounds toward zero, so times before 1970 need the correction below. For
        // us = -1, days is 0 and rest is -1; they become -1 and 86399999999, which is
        // 23:59:59.999999 on 31 December 1969.
        int64_t days = us / day, rest = us % day;
        if (rest < 0) rest += day, --days;
        PyObject* delta = PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(rest / 1000000),
                                          static_cast<int>(rest % 1000000));
        // Adding to the aware epoch gives an aware datetime. A time outside the years datetime can
        // hold makes the addition fail, and the null goes through set to the error exit.
        PyObject* when = delta ? PyNumber_Add(gEpoch, delta) : nullptr;
        Py_XDECREF(delta);
        // The low three bits of the priority are the severity and the rest the facility: 165 gives
        // facility 20 and severity 5. A negative pid stands for none and becomes None.
        ok = ok && set(1, when) && set(2, PyLong_FromLong(m.iPriority)) && set(3, PyLong_FromLong(m.iPriority >> 3)) &&
             set(4, PyLong_FromLong(m.iPriority & 7)) &&
             set(5, PyUnicode_DecodeUTF8(m.pTag, static_cast<Py_ssize_t>(m.iTagLength), "replace")) &&
             set(6, m.iPid < 0 ? none() : PyLong_FromLong(m.iPid)) &&
             set(7, PyUnicode_DecodeUTF8(m.pText, static_cast<Py_ssize_t>(m.iTextLength), "replace"));
    } else {
        ok = ok && set(1, none()) && set(2, none()) && set(3, none()) && set(4, none()) && set(5, none()) &&
             set(6, none()) && set(7, make_text(text, length, false));
    }
    if (ok && kHaveMarks) ok = set(8, PyLong_FromUnsignedLong(marks));
    // Items not yet set are still null, which the tuple's destructor accepts, so one release frees
    // a half-filled message.
    if (!ok) {
        Py_DECREF(msg);
        return nullptr;
    }
    return msg;
}

// ---- Cursor: a plain C type, so that each step costs one C call ----------

// Records taken from the library in one go without the GIL, handed out one
// by one with it: the GIL changes hands once a batch, not once a record.
struct Batch {
    // An entry holds an offset into data and not a pointer, because data may move when it grows as
    // later records are appended.
    struct Entry {
        uint32_t number;
        unsigned marks;
        size_t offset, length;
    };
    // Both limits are tested before a record is fetched, so data can pass kBytes by the length of
    // the last record.
    static constexpr size_t kRecords = 256;
    static constexpr size_t kBytes = 64 * 1024;
    std::string data;
    std::vector<Entry> entries;
    size_t pos = 0;
    // Set when a fill ends early. The records gathered before that are handed out first, and only
    // then does the reason in stop reach the caller.
    bool stopped = false;  // why it stopped is in stop
    Outcome stop;
};

// PyObject_New runs no C++ constructors, so the members with constructors are held by pointer and
// Log::cursor sets every field itself.
struct CursorObject {
    PyObject_HEAD
    HandlePtr* handle;  // null once closed
    TrelCursor* cursor;
    Batch* batch;
    // Reading ahead moves at, handing out moves next. With records 10 to 19 in the batch and three
    // of them given, at is 20 and next is 13.
    uint32_t at;        // the number the library's cursor is at
    uint32_t next;      // the number handed out next
    uint32_t last;      // with bounded: the newest record when it began
    bool bounded;
    bool done;
    bool busy;          // a thread is inside a call on it (the GIL is released)
    Kind kind;
    unsigned long long lost;
};

PyTypeObject* gCursorType = nullptr;

// The cursor goes before the handle, since deleting the handle may drop the last reference and
// destroy the log the cursor borrows. The pointers are nulled, so a dealloc after close() finds
// nothing left to free, and a cursor built only in part is released as well.
void cursor_release(CursorObject* self) {
    if (self->cursor) trel_cursor_destroy(self->cursor);
    self->cursor = nullptr;
    delete self->batch;
    self->batch = nullptr;
    delete self->handle;
    self->handle = nullptr;
}

void cursor_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<CursorObject*>(obj);
    // An instance of a heap type owns a reference to its type. The type is read before the
    // object's memory is freed and released last, because tp_free is reached through it.
    PyTypeObject* type = Py_TYPE(obj);
    cursor_release(self);
    type->tp_free(obj);
    Py_DECREF(type);
}

// One step, without the GIL: the next record, or why there is none.
struct Step {
    Outcome result;
    uint32_t number = 0;
    const char* text = nullptr;
    size_t length = 0;
    unsigned marks = 0;
};

// Touches no Python object, as it runs without the GIL. The text it returns is the library's, so
// cursor_fill copies it before the next step.
Step cursor_step(CursorObject* self) {
    Step s;
    TrelLog* log = (*self->handle)->log;
    // One wait covers every call in this step, so refusals by trel_cursor_next and by
    // trel_first_abs_rec count against the same deadline.
    LockWait wait;
    for (;;) {
        const int r = trel_cursor_next(self->cursor, &s.number, &s.text, &s.length);
        if (r == TREL_OK) {
#ifdef TREL_REC_TAIL
            // The flags are asked for at once, while the library's cursor is still on the record
            // just returned.
            s.marks = trel_cursor_flags(self->cursor);
#endif
            // Record numbers are 32 bits wide and this wraps from 4294967295 to 0, which is why
            // numbers are compared by their signed difference and not with < or >.
            self->at = s.number + 1;
            return s;
        }
        if (r == TREL_ERR_LOCK && wait.again()) continue;
        if (r != TREL_SOF) {
            s.result = outcome(r);
            return s;
        }
        // Overwritten before it was read: go on from the oldest record left
        // (or past a number the file does not hold), counting what was lost.
        uint32_t oldest = 0;
        int f;
        do f = trel_first_abs_rec(log, &oldest);
        while (f == TREL_ERR_LOCK && wait.again());
        if (f == TREL_NO_LINES) {
            // A log without records counts as the end, so an unbounded cursor can go on once
            // something is appended.
            s.result = {TREL_EOF, 0};
            return s;
        }
        if (f != TREL_OK) {
            s.result = outcome(f);
            return s;
        }
        // With at 100 and oldest 140, the cursor goes to 140 and 40 are lost. With oldest 90, the
        // number 100 itself is missing, so it goes to 101 and 1 is lost. Across the wrap, at
        // 4294967290 and oldest 4 differ by 10, which is counted right. The step is at least 1, so
        // the loop cannot stay on one number.
        const uint32_t to = static_cast<int32_t>(oldest - self->at) > 0 ? oldest : self->at + 1;
        self->lost += to - self->at;
        self->at = to;
        trel_cursor_seek(self->cursor, to);
    }
}

// Fills the batch, without the GIL, until it is full or the cursor stops.
void cursor_fill(CursorObject* self) {
    Batch& b = *self->batch;
    b.data.clear();
    b.entries.clear();
    b.pos = 0;
    // An exception must not get past this function: the caller runs it between the two macros that
    // release and retake the GIL, and unwinding through them would skip the retaking.
    try {
        // Both limits are above zero, so a fill leaves either at least one entry or stopped set.
        // cursor_iternext relies on this when it takes an empty batch as a stop.
        while (b.entries.size() < Batch::kRecords && b.data.size() < Batch::kBytes) {
            const Step s = cursor_step(self);
            if (s.result.code != TREL_OK) {
                b.stopped = true, b.stop = s.result;
                return;
            }
            // The signed difference keeps this right across the wrap: with last 4294967295, record
            // 0 is 1 past it and ends the range.
            if (self->bounded && static_cast<int32_t>(s.number - self->last) > 0) {
                // Past the newest record of when the iteration began.
                b.stopped = true, b.stop = {TREL_EOF, 0};
                return;
            }
            const size_t length = text_length(s.text, s.length);
            b.entries.push_back({s.number, s.marks, b.data.size(), length});
            b.data.append(s.text, length);
        }
    } catch (const std::bad_alloc&) {
        b.stopped = true, b.stop = {TREL_ERR_NOMEM, 0};
    }
}

PyObject* cursor_iternext(PyObject* obj) {
    auto* self = reinterpret_cast<CursorObject*>(obj);
    // busy is tested and changed with the GIL held, so two threads cannot both start a fill on the
    // same cursor.
    if (self->busy) {
        PyErr_SetString(PyExc_RuntimeError, "trel cursor is in use by another thread");
        return nullptr;
    }
    if (self->handle == nullptr) {
        PyErr_SetString(PyExc_ValueError, "trel cursor is closed");
        return nullptr;
    }
    // Null without an error set tells Python that the iteration is over.
    if (self->done) return nullptr;
    Batch& b = *self->batch;
    // The library is asked only when each entry is handed out and no stop is waiting to be
    // reported.
    if (b.pos == b.entries.size() && !b.stopped) {
        self->busy = true;
        Py_BEGIN_ALLOW_THREADS
        cursor_fill(self);
        Py_END_ALLOW_THREADS
        self->busy = false;
    }
    if (b.pos == b.entries.size()) {
        // What stopped the batch, once its records are all handed out; the
        // next call asks the library again.
        const Outcome stop = b.stop;
        // Clearing this lets the next call fill again, so neither an error nor the end of an
        // unbounded cursor is final.
        b.stopped = false;
        if (stop.code == TREL_EOF) {
            // A bounded range is over; an unbounded one waits for more.
            if (self->bounded) self->done = true;
            return nullptr;
        }
        // Python calls this function as plain C, and a C++ exception must not pass through the
        // interpreter. raise builds the error and throws; restore makes it Python's pending error
        // again, and null reports it.
        try {
            raise(stop, (*self->handle)->path);
        } catch (py::error_already_set& e) {
            e.restore();
        }
        return nullptr;
    }
    const Batch::Entry& e = b.entries[b.pos++];
    self->next = e.number + 1;
    const char* text = b.data.data() + e.offset;
    if (self->kind == Kind::message) return make_message(e.number, text, e.length, e.marks);
    PyObject* rec = PyStructSequence_New(gRecordType);
    if (rec == nullptr) return nullptr;
    PyObject* number = PyLong_FromUnsignedLong(e.number);
    PyObject* value = make_text(text, e.length, self->kind == Kind::raw);
    // The tuple takes over both references before they are checked, so releasing rec on failure
    // also frees whichever of them was made.
    PyStructSequence_SET_ITEM(rec, 0, number);
    PyStructSequence_SET_ITEM(rec, 1, value);
    PyObject* marks = nullptr;
    if (kHaveMarks) {
        marks = PyLong_FromUnsignedLong(e.marks);
        PyStructSequence_SET_ITEM(rec, 2, marks);
    }
    if (number == nullptr || value == nullptr || (kHaveMarks && marks == nullptr)) {
        Py_DECREF(rec);
        return nullptr;
    }
    return rec;
}

PyObject* cursor_close(PyObject* obj, PyObject*) {
    auto* self = reinterpret_cast<CursorObject*>(obj);
    // The other thread is using the cursor and the batch without the GIL, so freeing them now
    // would pull them away beneath it. Closing twice is harmless, as the second call finds only
    // null pointers.
    if (self->busy) {
        PyErr_SetString(PyExc_RuntimeError, "trel cursor is in use by another thread");
        return nullptr;
    }
    cursor_release(self);
    Py_RETURN_NONE;
}

// Read-ahead does not show here, and it works on a closed cursor too. A gap of lost records is
// passed only when the record after it is handed out.
PyObject* cursor_position(PyObject* obj, void*) {
    return PyLong_FromUnsignedLong(reinterpret_cast<CursorObject*>(obj)->next);
}

// Counted during read-ahead, so it can already include records missing further on than position.
PyObject* cursor_lost(PyObject* obj, void*) {
    return PyLong_FromUnsignedLongLong(reinterpret_cast<CursorObject*>(obj)->lost);
}

PyMethodDef cursor_methods[] = {
    {"close", cursor_close, METH_NOARGS, "Releases the cursor (the log's file stays with the log)."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef cursor_getset[] = {
    {"position", cursor_position, nullptr, "The number of the record the cursor gives next.", nullptr},
    {"lost", cursor_lost, nullptr, "Records overwritten before the cursor could read them.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot cursor_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(cursor_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(cursor_iternext)},
    {Py_tp_methods, cursor_methods},
    {Py_tp_getset, cursor_getset},
    {Py_tp_doc, const_cast<char*>(
                    "Records of a log in order, read ahead in batches. Overwritten records are skipped and "
                    "counted in lost. A bounded cursor ends at the newest record of when it was made; an "
                    "unbounded one stops at the newest and gives more once they are appended.")},
    {0, nullptr}};

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass the cursor. It holds no references to
// Python objects, so it takes no part in garbage collection.
PyType_Spec cursor_spec = {"trel.Cursor", sizeof(CursorObject), 0, Py_TPFLAGS_DEFAULT, cursor_slots};

// ---- Log ----------------------------------------------------------------

class Log {
public:
    Log() = default;

    void create(const py::bytes& pathBytes, py::handle lines, py::handle width, bool checksums) {
        const std::string path = pathBytes;
        const auto n = static_cast<uint32_t>(checked(lines, UINT32_MAX, "lines"));
        const auto w = static_cast<uint16_t>(checked(width, UINT16_MAX, "width"));
#ifndef TREL_CREATE_CHECKSUMS
        if (checksums) throw py::value_error("this trel library cannot create logs with checksums");
#endif
        // The new handle replaces handle_ only after the library call succeeds, so a failure
        // leaves a log that was open before as it was. Cursors made from the earlier handle keep
        // it alive.
        HandlePtr h = fresh(path);
        Outcome o;
        {
            py::gil_scoped_release nogil;
#ifdef TREL_CREATE_CHECKSUMS
            o = outcome(trel_new_file_ex(h->log, path.c_str(), n, w, checksums ? TREL_CREATE_CHECKSUMS : 0u));
#else
            o = outcome(trel_new_file_nl(h->log, path.c_str(), n, w));
#endif
        }
        if (o.code != TREL_OK) raise(o, path);
        handle_ = std::move(h);
        writable_ = true;
    }

    void open(const py::bytes& pathBytes, bool write) {
        const std::string path = pathBytes;
        HandlePtr h = fresh(path);
        Outcome o;
        {
            py::gil_scoped_release nogil;
            // errno is saved inside the block, before its end takes the GIL back.
            o = outcome(trel_open_file(h->log, path.c_str(), write ? 1 : 0));
        }
        if (o.code != TREL_OK) raise(o, path);
        handle_ = std::move(h);
        writable_ = write;
    }

    void write(py::handle text) {
        const std::string copy = c_text(text, "text");
        // This local reference keeps the library's handle alive through the call, even if another
        // thread calls close() while the GIL is released.
        HandlePtr h = live();
        Outcome o;
        {
            py::gil_scoped_release nogil;
            o = outcome(trel_write_rec(h->log, copy.c_str()));
        }
        if (o.code != TREL_OK) raise(o, h->path);
    }

    void write_msg(py::handle priority, py::handle tag, py::handle text) {
        // 191 is facility 23 times 8 plus severity 7, the largest priority there is.
        const int p = static_cast<int>(checked(priority, 191, "priority"));
        // A tag of None is passed to the library as an empty string.
        const std::string tagCopy = tag.is_none() ? std::string() : c_text(tag, "tag");
        const std::string textCopy = c_text(text, "text");
        HandlePtr h = live();
        Outcome o;
        {
            py::gil_scoped_release nogil;
            o = outcome(trel_write_msg(h->log, p, tagCopy.c_str(), textCopy.c_str()));
        }
        if (o.code != TREL_OK) raise(o, h->path);
    }

    py::object read(py::handle number, bool raw) {
        const auto n = static_cast<uint32_t>(checked(number, UINT32_MAX, "number"));
        HandlePtr h = live();
        char* text = nullptr;
        Outcome o;
        {
            py::gil_scoped_release nogil;
            o = outcome(trel_read_abs_rec(h->log, n, &text));
        }
        // The library's text is freed with free. It gets its owner before the result is checked,
        // so each way out below, by return or by exception, releases it.
        std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
        if (o.code != TREL_OK) raise(o, h->path);
        PyObject* value = make_text(text, text_length(text, std::strlen(text)), raw);
        if (value == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(value);
    }

    uint32_t first() { return end(&trel_first_abs_rec); }
    uint32_t last() { return end(&trel_last_abs_rec); }

    // A cursor from start (the oldest record when None); bounded, it ends at
    // the newest record of now.
    py::object cursor(py::handle start, bool bounded, int kind) {
        HandlePtr h = live();
        const bool fromOldest = start.is_none();
        // Converted here because checked needs the GIL, which the block below gives up.
        uint32_t from = fromOldest ? 0 : static_cast<uint32_t>(checked(start, UINT32_MAX, "start"));
        uint32_t last = 0;
        bool empty = false;
        Outcome o;
        {
            py::gil_scoped_release nogil;
            // Shared by both queries below, so together they stay within one deadline.
            LockWait wait;
            int r;
            if (fromOldest) {
                do r = trel_first_abs_rec(h->log, &from);
                while (r == TREL_ERR_LOCK && wait.again());
                // An empty log is a valid place to start, so it is noted in empty and not raised
                // as an error.
                if (r == TREL_NO_LINES) empty = true, r = TREL_OK;
            } else {
                r = TREL_OK;
            }
            if (r == TREL_OK && bounded && !empty) {
                do r = trel_last_abs_rec(h->log, &last);
                while (r == TREL_ERR_LOCK && wait.again());
                if (r == TREL_NO_LINES) empty = true, r = TREL_OK;
            }
            o = outcome(r);
        }
        if (o.code != TREL_OK) raise(o, h->path);
        TrelCursor* c = trel_cursor_create(h->log, from);
        if (c == nullptr) throw std::bad_alloc();
        // The fields after the object header hold garbage until they are set. cursor_dealloc reads
        // handle, cursor and batch, so those three get values before anything that can throw.
        auto* self = PyObject_New(CursorObject, gCursorType);
        if (self == nullptr) {
            trel_cursor_destroy(c);
            throw py::error_already_set();
        }
        self->handle = nullptr;
        self->cursor = c;
        self->batch = nullptr;
        try {
            self->batch = new Batch;
            self->handle = new HandlePtr(std::move(h));
        } catch (const std::bad_alloc&) {
            // Releasing self destroys the library's cursor through cursor_dealloc. If the second
            // allocation failed, h has not been moved from and still keeps the log alive while
            // that happens.
            Py_DECREF(self);
            throw;
        }
        self->at = from;
        self->next = from;
        self->last = last;
        self->bounded = bounded;
        // A bounded cursor on an empty log is over from the start; an unbounded one waits for the
        // first record.
        self->done = bounded && empty;
        self->busy = false;
        self->kind = static_cast<Kind>(kind);
        self->lost = 0;
        return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
    }

    // The file is released once the log and every cursor made from it are.
    void close() { handle_.reset(); }
    bool closed() const { return !handle_; }
    // close() leaves writable_ as it was, so the handle is tested too.
    bool writable() const { return handle_ && writable_; }
    py::object path() const { return handle_ ? fs_name(handle_->path) : py::object(py::none()); }
    int line_length() { return trel_get_line_length(live()->log); }

private:
    static HandlePtr fresh(const std::string& path) {
        // The library takes the path as a C string, so a NUL would make it open a shorter,
        // different name.
        if (path.find('\0') != std::string::npos) throw py::value_error("path holds a NUL byte");
        auto h = std::make_shared<Handle>();
        h->log = trel_create();
        if (h->log == nullptr) throw std::bad_alloc();
        h->path = path;
        return h;
    }
    // Returns a copy of the pointer, not a reference to the member, so the caller's own share
    // outlasts a close() by another thread.
    HandlePtr live() const {
        if (!handle_) throw py::value_error("trel log is closed");
        return handle_;
    }
    // Runs either end query with the GIL released and asks again while the lock is refused. An
    // empty log is an error here, unlike in cursor(), since there is no number to return.
    uint32_t end(int (*fn)(TrelLog*, uint32_t*)) {
        HandlePtr h = live();
        uint32_t n = 0;
        Outcome o;
        {
            py::gil_scoped_release nogil;
            LockWait wait;
            int r;
            do r = fn(h->log, &n);
            while (r == TREL_ERR_LOCK && wait.again());
            o = outcome(r);
        }
        if (o.code != TREL_OK) raise(o, h->path);
        return n;
    }

    HandlePtr handle_;
    bool writable_ = false;
};

PyStructSequence_Field record_fields[] = {
    {"number", "the record's absolute number"},
    {"text", "its text (str, or bytes when read raw), without the final newline"},
    {"marks", "the cursor's marks for it (TAIL, CUT, AFTER_DAMAGE)"},
    {nullptr, nullptr}};
// The last value is how many of the fields count as items of the tuple, so unpacking a Record
// gives three values with marks and two without.
PyStructSequence_Desc record_desc = {"trel.Record", "One record of a log.", record_fields, kHaveMarks ? 3 : 2};

PyStructSequence_Field message_fields[] = {
    {"number", "the record's absolute number"},
    {"time", "UTC time as an aware datetime (None for a plain record)"},
    {"priority", "facility * 8 + severity (None for a plain record)"},
    {"facility", "0 (kern) to 23 (local7), or None"},
    {"severity", "0 (emerg) to 7 (debug), or None"},
    {"tag", "the tag, or None"},
    {"pid", "the process id, or None"},
    {"text", "the message; a plain record's whole text"},
    {"marks", "the cursor's marks for it (TAIL, CUT, AFTER_DAMAGE)"},
    {nullptr, nullptr}};
PyStructSequence_Desc message_desc = {"trel.Message", "One record of a log, parsed as a message record.",
                                      message_fields, kHaveMarks ? 9 : 8};

}  // namespace

PYBIND11_MODULE(_trel, m) {
    m.doc() = "Native part of the trel module; use trel.";

    // The macro fills a pointer private to this source file, through which the datetime calls here
    // and in make_message go. It has to run before the first of them.
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();
    py::object utc = py::module_::import("datetime").attr("timezone").attr("utc");
    gEpoch = PyDateTimeAPI->DateTime_FromDateAndTime(1970, 1, 1, 0, 0, 0, 0, utc.ptr(), PyDateTimeAPI->DateTimeType);
    if (gEpoch == nullptr) throw py::error_already_set();

    gErrorType = PyErr_NewExceptionWithDoc(
        "trel.Error",
        "A trel call failed. code is trel's result code (-1: a system call failed, errno says why), "
        "message its text, filename the log's path.",
        PyExc_Exception, nullptr);
    if (gErrorType == nullptr) throw py::error_already_set();
    // Borrowing adds a reference for the module, so the global keeps its own.
    m.attr("Error") = py::reinterpret_borrow<py::object>(gErrorType);

    // Without marks the tables must end one field earlier, at index 2 and index 8, to agree with
    // the counts 2 and 8 in the descriptions. This has to come before the types are made, as that
    // is when the tables are read.
    if (!kHaveMarks) record_fields[2] = {nullptr, nullptr}, message_fields[8] = {nullptr, nullptr};
    gRecordType = PyStructSequence_NewType(&record_desc);
    gMessageType = PyStructSequence_NewType(&message_desc);
    gCursorType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&cursor_spec));
    if (!gRecordType || !gMessageType || !gCursorType) throw py::error_already_set();
    m.attr("Record") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(gRecordType));
    m.attr("Message") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(gMessageType));
    m.attr("Cursor") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(gCursorType));
    m.attr("HAVE_MARKS") = kHaveMarks;

// TREL_RESULT_MAP applies the macro to each of its result codes, and #name turns the code's name
// into the attribute's name, so a code added to the map appears in Python without a change here.
#define TREL_PY_CODE_(name, value, cxx, text) m.attr(#name) = value;
    TREL_RESULT_MAP(TREL_PY_CODE_)
#undef TREL_PY_CODE_
    m.attr("TREL_ERR_ERRNO") = TREL_ERR_ERRNO;
#ifdef TREL_REC_TAIL
    // Defined only when the library has marks; a script can test HAVE_MARKS before it uses them.
    m.attr("TAIL") = TREL_REC_TAIL;
    m.attr("CUT") = TREL_REC_CUT;
    m.attr("AFTER_DAMAGE") = TREL_REC_AFTER_DAMAGE;
#endif

    m.def("error_str", [](int code) { return std::string(trel_error_str(code)); });

    // _create and _open take the path as bytes only, so the caller encodes it; fs_name does the
    // reverse for the path property and for errors. A new Log has no handle and counts as closed
    // until one of the two succeeds.
    py::class_<Log>(m, "Log")
        .def(py::init<>())
        .def("_create", &Log::create, py::arg("path"), py::arg("lines"), py::arg("width"), py::arg("checksums"))
        .def("_open", &Log::open, py::arg("path"), py::arg("write"))
        .def("write", &Log::write, py::arg("text"),
             "Appends one record per line of text (str or bytes); an empty line takes no number.")
        .def("write_msg", &Log::write_msg, py::arg("priority"), py::arg("tag"), py::arg("text"),
             "Appends every line of text as a message record: one time, priority (facility * 8 + severity), "
             "tag and pid for all.")
        .def("read", &Log::read, py::arg("number"), py::arg("raw") = false,
             "The record with this absolute number (bytes when raw).")
        .def("first", &Log::first, "The oldest record's number.")
        .def("last", &Log::last, "The newest record's number.")
        .def("_cursor", &Log::cursor, py::arg("start"), py::arg("bounded"), py::arg("kind"))
        .def("close", &Log::close,
             "Closes the log; its file is released once the cursors made from it are gone too.")
        .def_property_readonly("closed", &Log::closed)
        .def_property_readonly("writable", &Log::writable)
        .def_property_readonly("path", &Log::path)
        .def_property_readonly("line_length", &Log::line_length);
}
