// Converters of the module run in an embedded interpreter, for values the test peer cannot
// serve: the ZeroMQ wire carries no time-stamped arrays, and its decoder refuses a
// multi-dimensional value with fewer elements than its extents promise.

#include <gtest/gtest.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <string>

#include "kavro/eq_data.h"
#include "numpy_api.h"
#include "py_kavro_exception.h"
#include "py_object_builder.h"
#include "pykavro.h"

namespace {

// Runs the converters between EqData and Python objects without a server: tests fill an EqData by
// hand, convert it and compare the repr() of the result as C++ text. The environment starts the
// interpreter and then the module before the first test, an order the converters need because they
// use numpy's interface and the module's exception classes. The helpers turn Python objects into
// strings and release their references, so most tests handle few references themselves.
class Interpreter : public ::testing::Environment {
public:
    void SetUp() override
    {
        Py_Initialize();
        // Imports numpy's array interface and creates the exception classes.
        ASSERT_NE(PyInit_pykavro(), nullptr);
    }
};

// The initializer registers the environment before the tests are run. GoogleTest takes ownership
// of the object, so it must not be deleted here.
const auto* const interpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// repr() of obj (a new reference, released here), with numpy arrays as nested lists.
std::string repr_of(PyObject* obj)
{
    if (obj == nullptr) {
        PyErr_Print();
        return "<null>";
    }
    // Both branches yield a reference of their own, a new list or one more count on obj, so
    // releasing plain and obj below balances in either case.
    PyObject* plain = PyArray_Check(obj) ? PyObject_CallMethod(obj, "tolist", nullptr) : (Py_INCREF(obj), obj);
    PyObject* text = PyObject_Repr(plain);
    // The UTF-8 buffer belongs to text, so it is copied before text is released.
    std::string result = PyUnicode_AsUTF8(text);
    Py_DECREF(text);
    Py_DECREF(plain);
    Py_DECREF(obj);
    return result;
}

std::string item(PyObject* dict, const char* key)
{
    PyObject* value = PyDict_GetItemString(dict, key);
    // The dictionary lends its value without a new reference, while repr_of() releases one;
    // without this increment the dictionary's own reference would be lost.
    Py_XINCREF(value);
    return repr_of(value);
}

// The "data" and "miscellaneous" of a read, dropping the result.
struct Read {
    std::string data;
    std::string misc;
    std::string error;
};

Read read(const EqData& value)
{
    PyObject* result = py_object_builder::read(value);
    Read r;
    if (result == nullptr) {
        PyObject *type, *message, *trace;
        // Fetching also clears the pending exception, so the next conversion starts without one.
        // The three references now belong to this function; repr_of() releases the message.
        PyErr_Fetch(&type, &message, &trace);
        // The repr() of a message keeps its quotes, which is why expected errors are written as
        // "'...'".
        r.error = repr_of(message);
        Py_XDECREF(type);
        Py_XDECREF(trace);
        return r;
    }
    r.data = item(result, "data");
    r.misc = item(result, "miscellaneous");
    Py_DECREF(result);
    return r;
}

TEST(TimeStampedArrays, ElementsReadAsTimeValueStatus)
{
    // Each row fills a value and gives its expected text. The setters take seconds, milliseconds,
    // status, value and index: 100 s and 250 ms with status 3 and value 1.5 read as [100.25, 1.5,
    // 3]. Several numbers, such as 65535, 4000000000 and 18446744073709551615, would change if
    // converted through a signed type of the same width.
    const struct {
        const char* name;
        void (*fill)(EqData&);
        const char* expected;
    } cases[] = {
        {"A_TS_DOUBLE", [](EqData& d) { d.set_ts_double(100, 250, 3, 1.5, 0); d.set_ts_double(101, 0, 0, -2.0, 1); },
         "[[100.25, 1.5, 3], [101.0, -2.0, 0]]"},
        {"A_TS_FLOAT", [](EqData& d) { d.set_ts_float(7, 500, 65535, 0.25f, 0); }, "[[7.5, 0.25, 65535]]"},
        {"A_TS_INT", [](EqData& d) { d.set_ts_int(1, 1, 1, -7, 0); }, "[[1.001, -7, 1]]"},
        {"A_TS_LONG", [](EqData& d) { d.set_ts_long(1, 0, 2, 5000000000L, 0); }, "[[1.0, 5000000000, 2]]"},
        {"A_TS_SHORT", [](EqData& d) { d.set_ts_short(1, 0, 2, -2, 0); }, "[[1.0, -2, 2]]"},
        {"A_TS_USHORT", [](EqData& d) { d.set_ts_ushort(1, 0, 2, 65535, 0); }, "[[1.0, 65535, 2]]"},
        {"A_TS_UINT", [](EqData& d) { d.set_ts_uint(1, 0, 2, 4000000000u, 0); }, "[[1.0, 4000000000, 2]]"},
        {"A_TS_ULONG", [](EqData& d) { d.set_ts_ulong(4294967295u, 999, 2, 18446744073709551615UL, 0); },
         "[[4294967295.999, 18446744073709551615, 2]]"},
        {"A_TS_STRING", [](EqData& d) { d.set_ts_str(5, 0, 1, "text", 0); }, "[[5.0, 'text', 1]]"},
        {"A_TS_USTR",
         [](EqData& d) {
             char text[] = "abc";
             // The length 4 counts the terminator of "abc".
             USTR u{1, 2.0f, 3.5f, 1700000000, {4, text}};
             d.set_ts_ustr(5, 0, 1, &u, 0);
         },
         "[[5.0, [1, 2.0, 3.5, 1700000000, 'abc'], 1]]"},
        {"empty A_TS_DOUBLE", [](EqData& d) { d.assign_type(DATA_A_TS_DOUBLE); }, "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EqData value;
        c.fill(value);
        const Read r = read(value);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.data, c.expected);
        EXPECT_EQ(r.misc, "{}");
    }
}

TEST(TimeStampedArrays, TextsAreCutTo79Characters)
{
    EqData value;
    // 100 characters go in and 79 come out, with no error to report the loss.
    value.set_ts_str(5, 0, 1, std::string(100, 'x').c_str(), 0);
    EXPECT_EQ(read(value).data, "[[5.0, '" + std::string(79, 'x') + "', 1]]");
}

// Unlike the scalar arrays, which give one dictionary with a row per element, spectra give a list
// with one dictionary per element.
TEST(TimeStampedArrays, SpectraReadAsOneResultDictionaryEach)
{
    EqData value;
    char comment[] = "first";
    float samples[] = {1, 2, 3};
    // Start 10.0 and increment 0.5 place the three samples at 10.0, 10.5 and 11.0.
    SPECTRUM s{{6, comment}, 1700000000, 10.0f, 0.5f, 7, {3, samples}};
    value.set_ts_spect(100, 0, 0, &s, 0);
    // No samples and a null pointer must read as an empty list.
    SPECTRUM empty{{6, comment}, 5, 0.0f, 1.0f, 0, {0, nullptr}};
    value.set_ts_spect(101, 0, 0, &empty, 1);

    PyObject* result = py_object_builder::read(value);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(PyList_Size(result), 2);
    // The list lends its items, so only the list is released, and first must not be used after
    // that.
    PyObject* first = PyList_GetItem(result, 0);
    EXPECT_EQ(item(first, "type"), "'A_TS_SPECTRUM'");
    EXPECT_EQ(item(first, "data"), "[[10.0, 1.0], [10.5, 2.0], [11.0, 3.0]]");
    EXPECT_EQ(item(first, "miscellaneous"),
              "{'index': 0, 'comment': 'first', 'timestamp': 1700000000, 'status': 7, 'daqname': 'first'}");
    EXPECT_EQ(item(PyList_GetItem(result, 1), "data"), "[]");
    Py_DECREF(result);
}

TEST(TimeStampedArrays, GroupedSpectraAccumulateTheGroupIncrement)
{
    char comment[] = "g";
    float samples[] = {1, 2, 3};
    GSPECTRUM g{};
    g.comment = {2, comment};
    g.start = 0.0f;
    g.increment = 1.0f;
    g.groups = 3;
    // With one sample per group, each further sample adds the increment and the group increment:
    // 0, then 1 + 10 = 11, then 2 + 20 = 22.
    g.group_size = 1;
    g.group_increment = 10.0f;
    // Bit 1 selects statistics[1], which appears as stat_max; the statistics whose bits are clear
    // are left out of the dictionary.
    g.stat_mask = 1u << 1;
    g.statistics[1] = 4.5f;
    g.data = {3, samples};
    EqData value;
    value.set_ts_gspect(1, 0, 0, &g, 0);
    g.group_size = 0;
    value.set_ts_gspect(2, 0, 0, &g, 1);

    PyObject* result = py_object_builder::read(value);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(PyList_Size(result), 2);
    EXPECT_EQ(item(PyList_GetItem(result, 0), "data"), "[[0.0, 1.0], [11.0, 2.0], [22.0, 3.0]]");
    EXPECT_EQ(item(PyList_GetItem(result, 0), "miscellaneous"),
              "{'index': 0, 'comment': 'g', 'timestamp': 0, 'status': 0, 'daqname': 'g', 'start': 0.0, 'incr': 1.0, "
              "'groups': 3, 'groupsize': 1, 'groupincr': 10.0, 'stat_mask': 2, 'stat_max': 4.5}");
    // No group size: no defined x values, even with samples.
    EXPECT_EQ(item(PyList_GetItem(result, 1), "data"), "[]");
    Py_DECREF(result);
}

// The history form of read() refuses this type with an exception of the module, not with an empty
// result.
TEST(TimeStampedArrays, SpectraHaveNoHistoryRead)
{
    EqData value;
    value.assign_type(DATA_A_TS_SPECTRUM);
    EqData in;
    EqAdr address(std::string("TEST/PEER/LOC/HISTORY"));
    PyObject* parameters = Py_BuildValue("(iiii)", 0, 10, 0, 0);
    EXPECT_EQ(py_object_builder::read(&address, &in, &value, parameters), nullptr);
    Py_DECREF(parameters);
    // Checked before the fetch below, which takes the exception away.
    ASSERT_TRUE(PyErr_ExceptionMatches(py_kavro_exception::EXCEPTION));
    PyObject *type, *message, *trace;
    PyErr_Fetch(&type, &message, &trace);
    Py_XDECREF(type);
    Py_XDECREF(trace);
    EXPECT_EQ(repr_of(message), "'A_TS_SPECTRUM type not supported yet'");
}

TEST(MultiDimensionalArrays, AValueHoldingFewerElementsThanItsExtentsIsRefused)
{
    EqData value;
    const int dims[] = {3, 4};
    value.set_dimsd(dims, 2, "short", 1.0);
    // The extents promise 3 * 4 = 12 elements; a count of 11 makes the value contradict itself.
    value.get_mdad()->data.count = 11;
    EXPECT_EQ(read(value).error, "'invalid numpy array shape'");

    // The write copies the stored value and would fill 12 elements of an 11-element copy.
    EqData in;
    EqAdr address(std::string("TEST/PEER/LOC/MDA"));
    npy_intp extents[] = {3, 4};
    // The array has the right shape and size, so the refusal can only come from the stored value.
    PyObject* data = PyArray_ZEROS(2, extents, NPY_DOUBLE, 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(py_object_builder::write(&address, &in, &value, data), nullptr);
    Py_DECREF(data);
    ASSERT_TRUE(PyErr_ExceptionMatches(py_kavro_exception::EXCEPTION));
    // The exception has to be cleared, or it would still be pending during the read that follows.
    PyErr_Clear();

    // With the count restored the same value reads normally. The elements are still 1.0, so the
    // refused write put none of its zeros into the stored value.
    value.get_mdad()->data.count = 12;
    EXPECT_EQ(read(value).data, "[[1.0, 1.0, 1.0, 1.0], [1.0, 1.0, 1.0, 1.0], [1.0, 1.0, 1.0, 1.0]]");
}

} // namespace
