#pragma once
// Python values turned into the element buffers that the library's writes take: the scalar and
// container kinds that CyZirv.set accepts, and the value and text lists of set-and-match.
//
// Every function runs on a Python thread with the interpreter lock held; none calls the library.
// A value that cannot be converted sets a Python error and throws PythonError (py_ref.h); what
// was filled so far is then to be dropped by the caller. No value is ever cut silently: numbers
// out of the range of the element type raise OverflowError, texts longer than a 40-byte string
// cell holds (39 characters once leading and trailing blanks are trimmed) raise ValueError.
#include <Python.h>

#include <string>
#include <vector>

// The element type of a write, numbered as its DBR type.
enum class WriteType { String = 0, Short = 1, Float = 2, UShort = 3, UChar = 4, Long = 5, Double = 6 };

// One write's elements. `type` names the member that holds them; a scalar write holds one.
struct WriteValues {
    WriteType type = WriteType::String;
    std::vector<std::string> s;
    std::vector<short> h;
    std::vector<float> f;
    std::vector<unsigned short> u;
    std::vector<unsigned char> c;
    std::vector<int> l;
    std::vector<double> d;

    size_t size() const;
};

// How set routes a value before looking at the channel.
enum class ValueShape {
    Container,  // list, array.array, NumPy array, memoryview, ctypes array (not of c_char)
    CharArray,  // ctypes array of c_char: written as the text up to its first zero byte
    Other,      // a scalar, a text, or a kind that cannot be written
};

// The shape of v. An empty ctypes array raises IndexError (its element kind is unknown).
ValueShape value_shape(PyObject* v);

// True for str, bytes and their subclasses: the values a character waveform takes as a whole.
bool is_text_like(PyObject* v);

// A scalar write (one element): ctypes scalars, NumPy scalars, float, int (bool included), str,
// bytes and bytearray, each by the value it holds. False when v is of no kind that can be
// written; nothing is filled then.
bool scalar_values(PyObject* v, WriteValues& out);

// A container write: every element of v converted to one element type. Lists (and NumPy arrays
// of objects) are classified over all their elements: any text makes a text write, any
// floating-point element a floating-point write (double unless every element is a 32-bit or
// narrower float), otherwise the narrowest integer type all elements share (int32 when they
// differ). Other containers take the element type of their items. An empty container raises
// IndexError, an array of more than one dimension TypeError; an array of 0 dimensions (one
// element, no sequence) IndexError for NumPy, TypeError for a memoryview.
void container_values(PyObject* v, WriteValues& out);

// A str or bytes written to a character waveform: one element per character, holding its
// Latin-1 code (a str) or the byte (bytes), as int32 values. Empty raises IndexError.
void char_waveform_values(PyObject* v, WriteValues& out);

// The one text conversion of the writes: a str must be ASCII (UnicodeEncodeError), bytes and
// bytearray (subclasses included) give their bytes, anything else raises TypeError. The text
// must fit a string cell (see above) and hold no zero byte (ValueError).
std::string write_text(PyObject* o);

// Refuses a text that does not fit a 40-byte string cell once its leading and trailing blanks
// are trimmed, or that holds a zero byte: ValueError.
void check_cell_text(const std::string& text);

// The elements of a list as doubles, by Python's float conversion (TypeError otherwise).
std::vector<double> doubles_of(PyObject* list);

// The texts of set-and-match actions: a str is taken as it is, anything else as its str();
// ASCII only (UnicodeEncodeError), fitting a string cell.
std::vector<std::string> action_texts_of(PyObject* list);
