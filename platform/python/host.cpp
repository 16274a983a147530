// The Python host: the extension module sinusfit._host, over the host loader (mexhost.h).
//
// Everything that waits for the host's lock (making and destroying the runtime's arrays, loading,
// calling, unloading) runs with the GIL released, so that other Python threads go on meanwhile.
// Python objects are only touched with the GIL held: the inputs are read into plain buffers (or
// borrowed from numpy, kept alive for the call) before the GIL is released, and the results are
// made from the runtime's outputs after it is taken back. Warnings are emitted through Python's
// warnings module once the call has returned, then the error, if any, is raised.
//
// Only pybind11's public interface is used, and CPython's documented C API.
#include <Python.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <complex>
#include <cstdint>
#include <cstring>
#include <cxxabi.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/host/mexhost.h"
#include "platform/python/testing_api.h"

namespace py = pybind11;

namespace {

// ---- what the package gives us at import: its exception, warning and record types ----

struct Classes {
  py::object moduleError;    // sinusfit.ModuleError(message, identifier)
  py::object moduleWarning;  // sinusfit.ModuleWarning(message, identifier)
  py::object loadError;      // sinusfit.LoadError, an OSError
  py::object functionInfo;   // sinusfit.FunctionInfo(name, inputs, outputs)
  py::object warn;           // warnings.warn
  py::object numpyGeneric;   // numpy.generic, the numpy scalars
  std::string defaultPath;   // the shipped module, beside the package
};

Classes& classes() {
  static Classes* c = new Classes;  // never destroyed: Python objects outlive static destructors
  return *c;
}

// Raised with the GIL held; the translator below turns it into the package's LoadError.
struct PackageLoadError {
  std::string message;
};

// Raises `message` as `type`. Module paths in the host's messages are the file system's bytes,
// which need not be UTF-8: they come back as os.fsdecode gives them.
void setError(PyObject* type, std::string_view message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                        "surrogateescape");
  if (!text) return;  // the decoding error is the one raised
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

// ---- the GIL ----

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

bool gilHeld() {
  return PyGILState_Check() && !finalizing();
}

// A thread that wants the GIL back once the interpreter has begun to exit (a daemon thread in a
// call) is ended by CPython 3.11 with pthread_exit. Its forced unwind must not cross a noexcept
// frame, and the GIL is taken back in destructors, which are: the process would abort. Nor may
// it run our destructors, which would touch Python objects without the GIL. Such a thread
// stops here instead, holding no lock of ours or of Python's, until the process is gone.
[[noreturn]] void stopForExit() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void retakeGil(PyThreadState* state) noexcept {
  if (finalizing()) stopForExit();
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {  // the interpreter began to exit after the check above
    stopForExit();
  }
}

// Threads that released the GIL in a WithoutGil and have not taken it back: the only threads
// of this extension that may hold the runtime's lock, or wait for it, without the GIL. Changed
// and read with the GIL held only (see invoke).
std::atomic<int> releasedGil{0};

// Releases the GIL for a scope when this thread holds it (destructors run in either state),
// and takes it back at the end of the scope (see retakeGil). WithoutGil(false) keeps it.
class WithoutGil {
 public:
  WithoutGil() noexcept : WithoutGil(true) {}
  explicit WithoutGil(bool release) noexcept
      : state_(release && gilHeld() ? saveThread() : nullptr) {}
  ~WithoutGil() {
    if (!state_) return;
    retakeGil(state_);
    releasedGil.fetch_sub(1, std::memory_order_relaxed);
  }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  static PyThreadState* saveThread() noexcept {
    releasedGil.fetch_add(1, std::memory_order_relaxed);
    return PyEval_SaveThread();
  }
  PyThreadState* state_;
};

// ---- loads, shared by path ----

// One load of a module file. Every Module object of that file, and the package's own functions,
// hold the same load; the last holder to let go runs the terminators and unloads it.
struct Entry {
  std::string key;  // the canonical path
  std::unique_ptr<mexhost::Module> module;
  int holders = 0;
  // The package's functions, looked up once at load (null when the module has none of that
  // name); they live as long as the module.
  const mexhost::FunctionInfo* sinusfit = nullptr;
  const mexhost::FunctionInfo* angle = nullptr;
};

// Loads and unloads of every path are serialised by this lock (taken without the GIL, and
// before the host's own lock), so that a file being unloaded is gone before it loads again.
std::mutex& registryLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::map<std::string, Entry*>& registry() {
  static auto* r = new std::map<std::string, Entry*>;
  return *r;
}

std::string canonical(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return path;  // the host reports the file that cannot be opened
  std::string s = resolved;
  free(resolved);
  return s;
}

// One holder of a load. Made and destroyed without the GIL.
class Hold {
 public:
  explicit Hold(const std::string& path) {
    std::string key = canonical(path);
    std::lock_guard guard(registryLock());
    auto it = registry().find(key);
    if (it != registry().end()) {
      entry_ = it->second;
    } else {
      auto entry = std::make_unique<Entry>();
      entry->key = key;
      try {
        entry->module = mexhost::Module::load(path);
      } catch (const mexhost::LoadError& e) {
        throw PackageLoadError{e.what()};
      } catch (const mexhost::UsageError& e) {
        throw PackageLoadError{e.what()};
      }
      entry->sinusfit = entry->module->find("sinusfit");
      entry->angle = entry->module->find("angle");
      entry_ = entry.release();
      registry().emplace(key, entry_);
    }
    ++entry_->holders;
  }
  ~Hold() {
    WithoutGil nogil;
    std::lock_guard guard(registryLock());
    if (--entry_->holders > 0) return;
    registry().erase(entry_->key);
    delete entry_;  // the terminators run here; the Module's destructor reports nothing
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  mexhost::Module& module() const { return *entry_->module; }
  int holders() const { return entry_->holders; }
  // The package's sinusfit, or angle, in this module (null when it has none).
  const mexhost::FunctionInfo* function(bool angle) const {
    return angle ? entry_->angle : entry_->sinusfit;
  }

 private:
  Entry* entry_ = nullptr;
};

using HoldPtr = std::shared_ptr<Hold>;

HoldPtr makeHold(const std::string& path) {
  WithoutGil nogil;
  return std::make_shared<Hold>(path);
}

// The shipped module, loaded on first use by the package's own functions.
std::mutex& defaultLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
HoldPtr* defaultHold = nullptr;  // set once under defaultLock, dropped by _shutdown
std::atomic<bool> defaultReady{false};

HoldPtr shippedModule() {
  if (defaultReady.load(std::memory_order_acquire)) return *defaultHold;
  std::string path = classes().defaultPath;
  if (path.empty()) throw std::runtime_error("sinusfit._host is used before the package bound it");
  WithoutGil nogil;  // before the lock: whoever holds it may need the GIL back
  std::lock_guard guard(defaultLock());
  if (!defaultHold) {
    defaultHold = new HoldPtr(std::make_shared<Hold>(path));
    defaultReady.store(true, std::memory_order_release);
  }
  return *defaultHold;
}

// ---- inputs ----

enum class InputKind { Borrowed, Scalar, Complex, Chars };

// The values of an input converted into storage of the call's own (complex numbers, text).
struct ConvertedInput {
  std::vector<double> re, im;  // Complex
  std::u16string chars;        // Chars
};

// One input as the call reads it: a real one (a number, or a double buffer borrowed in place)
// costs no allocation; only the others convert into storage of their own.
struct Input {
  InputKind kind = InputKind::Scalar;
  std::size_t rows = 1, cols = 1;
  const double* data = nullptr;  // Borrowed: numpy's own buffer, alive through `keep`
  double scalar = 0;             // Scalar: the value, which the runtime reads in place
  py::object keep;
  std::unique_ptr<ConvertedInput> converted;

  ConvertedInput& own() {
    if (!converted) converted = std::make_unique<ConvertedInput>();
    return *converted;
  }
  bool real() const { return kind == InputKind::Borrowed || kind == InputKind::Scalar; }
};

// The shape the caller gave the first input, for results that keep it (angle).
struct InputShape {
  int ndim = -1;  // -1: not an array or a sequence (a Python number, a str)
  std::vector<py::ssize_t> dims;
};

[[noreturn]] void refuse(std::string_view function, std::size_t index, const std::string& what,
                         const char* hint =
                             "pass numbers, numpy arrays of numbers, nested lists of numbers or a "
                             "str") {
  throw py::type_error(std::string(function) + ": argument " + std::to_string(index + 1) + " is " +
                       what + "; " + hint);
}

std::string typeName(py::handle obj) {
  return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

std::string shapeText(const py::array& a) {
  std::string s;
  for (py::ssize_t k = 0; k < a.ndim(); ++k) s += (k ? "x" : "") + std::to_string(a.shape(k));
  return s;
}

void fromArray(const py::array& a, std::string_view function, std::size_t index, Input& in,
               InputShape* shape) {
  py::dtype dtype = a.dtype();
  char kind = dtype.kind();
  bool real = kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
  if (!real && kind != 'c') {
    refuse(function, index, "an array of dtype " + py::str(dtype).cast<std::string>());
  }
  auto ndim = static_cast<int>(a.ndim());
  if (ndim > 2) {
    refuse(function, index, "a " + std::to_string(ndim) + "-D array (" + shapeText(a) + ")",
           "arrays have at most 2 dimensions");
  }
  const py::ssize_t* dims = a.shape();
  if (shape) {
    shape->ndim = ndim;
    shape->dims.assign(dims, dims + ndim);
  }
  // A 1-D array is a row; a 0-D array a 1x1.
  in.rows = ndim == 2 ? static_cast<std::size_t>(dims[0]) : 1;
  in.cols = ndim == 0 ? 1 : static_cast<std::size_t>(dims[ndim - 1]);
  if (kind == 'c') {
    auto z =
        py::array_t<std::complex<double>, py::array::f_style | py::array::forcecast>::ensure(a);
    if (!z) throw py::error_already_set();
    std::size_t n = in.rows * in.cols;
    const auto* p = z.data();
    ConvertedInput& c = in.own();
    c.re.resize(n);
    c.im.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
      c.re[k] = p[k].real();
      c.im[k] = p[k].imag();
    }
    in.kind = InputKind::Complex;
    return;
  }
  // float64 in native order, column-major (any 0-D or 1-D contiguous array is) and aligned
  // (the strides of a contiguous float64 array are whole elements) is read in place; anything
  // else is converted, once, into a column-major double copy.
  bool inPlace = kind == 'f' && dtype.itemsize() == sizeof(double) && dtype.byteorder() != '>' &&
                 (a.flags() & py::array::f_style) != 0 &&
                 reinterpret_cast<std::uintptr_t>(a.data()) % alignof(double) == 0;
  in.kind = InputKind::Borrowed;
  if (inPlace) {
    in.data = static_cast<const double*>(a.data());
    in.keep = a;
    return;
  }
  py::array f = py::array_t<double, py::array::f_style | py::array::forcecast>::ensure(a);
  if (!f) throw py::error_already_set();
  in.data = static_cast<const double*>(f.data());
  in.keep = std::move(f);
}

void convert(py::handle obj, std::string_view function, std::size_t index, Input& in,
             InputShape* shape) {
  PyObject* p = obj.ptr();
  if (PyFloat_Check(p)) {
    in.scalar = PyFloat_AS_DOUBLE(p);
    return;
  }
  if (PyLong_Check(p)) {  // bool included
    in.scalar = PyLong_AsDouble(p);
    if (in.scalar == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return;
  }
  if (PyComplex_Check(p)) {
    in.kind = InputKind::Complex;
    in.own().re = {PyComplex_RealAsDouble(p)};
    in.own().im = {PyComplex_ImagAsDouble(p)};
    return;
  }
  if (PyUnicode_Check(p)) {
    // 16-bit character codes: the UTF-16 form of the text, one row.
    py::bytes units = py::reinterpret_steal<py::bytes>(
        PyUnicode_AsEncodedString(p, "utf-16-le", "surrogatepass"));
    if (!units) throw py::error_already_set();
    std::string_view bytes = units;
    in.kind = InputKind::Chars;
    std::u16string& chars = in.own().chars;
    chars.resize(bytes.size() / 2);
    if (!chars.empty()) std::memcpy(chars.data(), bytes.data(), bytes.size());
    in.rows = chars.empty() ? 0 : 1;
    in.cols = chars.size();
    if (shape) shape->ndim = 1, shape->dims = {static_cast<py::ssize_t>(chars.size())};
    return;
  }
  if (py::isinstance<py::array>(obj)) {
    fromArray(py::reinterpret_borrow<py::array>(obj), function, index, in, shape);
    return;
  }
  bool sequence = PyList_Check(p) || PyTuple_Check(p);
  if (sequence || py::isinstance(obj, classes().numpyGeneric)) {
    py::object a = py::module_::import("numpy").attr("asarray")(obj);
    fromArray(py::reinterpret_borrow<py::array>(a), function, index, in, shape);
    return;
  }
  refuse(function, index, obj.is_none() ? std::string("None") : "a " + typeName(obj));
}

// The runtime's arrays for the first few real inputs of a call, kept from one call to the next
// and pointed at each call's data (mexhost::Session::reuseBorrowedReal), at no data in between.
// Touched only inside a session, so guarded by the runtime's lock; _shutdown destroys them.
std::array<ArrayHandle, 4> keptInputs{};

// The runtime's array for input k. A real input is read in place: a number from its Input,
// which outlives the call, and an array from its buffer.
ArrayHandle makeInput(mexhost::Session& session, Input& in, std::size_t k) {
  switch (in.kind) {
    case InputKind::Borrowed:
    case InputKind::Scalar: {
      const double* data = in.kind == InputKind::Scalar ? &in.scalar : in.data;
      if (k >= keptInputs.size()) return session.makeBorrowedReal(in.rows, in.cols, data);
      return session.reuseBorrowedReal(std::exchange(keptInputs[k], nullptr), in.rows, in.cols,
                                       data);
    }
    case InputKind::Complex:
      return session.makeComplex(in.rows, in.cols, in.converted->re.data(),
                                 in.converted->im.data());
    case InputKind::Chars:
      break;
  }
  return session.makeChars(in.rows, in.cols, in.converted->chars.data());
}

// A few values of one call in place, more from the heap.
template <typename T, std::size_t N>
class Room {
 public:
  explicit Room(std::size_t count) : size_(count) {
    if (count > N) {
      heap_.resize(count);
      data_ = heap_.data();
    }
  }
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;
  std::span<T> span() { return {data_, size_}; }
  T& operator[](std::size_t k) { return data_[k]; }
  std::size_t size() const { return size_; }

 private:
  std::array<T, N> local_{};
  std::vector<T> heap_;
  T* data_ = local_.data();
  std::size_t size_;
};

// A call's outputs. take() runs in the call's session, without the GIL: it reads every output
// and copies each 1x1 double out at once, destroying its array there, so that the usual results
// (scalars) need no second release of the GIL. Larger outputs are destroyed, without the GIL,
// once their results are made.
struct OutputArrays {
  Room<ArrayHandle, 4> arrays;  // the caller's; null once destroyed
  Room<mexhost::ArrayView, 4> views;
  Room<double, 8> small;  // re, im of each 1x1 double

  explicit OutputArrays(std::size_t count) : arrays(count), views(count), small(2 * count) {}
  void take(mexhost::Session& session) {
    for (std::size_t k = 0; k < arrays.size(); ++k) {
      if (!arrays[k]) continue;
      mexhost::ArrayView& v = views[k] = session.view(arrays[k]);
      if (v.classId != ClassDouble || v.rows != 1 || v.cols != 1) continue;
      small[2 * k] = v.re[0];
      small[2 * k + 1] = v.im ? v.im[0] : 0.0;
      v.re = &small[2 * k];
      v.im = v.im ? &small[2 * k + 1] : nullptr;
      session.destroyArray(std::exchange(arrays[k], nullptr));
    }
  }
  ~OutputArrays() {
    bool any = false;
    for (ArrayHandle h : arrays.span()) any |= h != nullptr;
    if (!any) return;
    WithoutGil nogil;
    try {
      mexhost::Session session;
      session.destroyArrays(arrays.span());
    } catch (...) {
      // As for an OwnedArray: a failure to destroy has nowhere to go from here.
    }
  }
  OutputArrays(const OutputArrays&) = delete;
  OutputArrays& operator=(const OutputArrays&) = delete;
};

// The runtime's arrays for a call's inputs, destroyed in the session however the call ends,
// but for the real ones that go back to keptInputs, pointing at no data.
struct InputArrays {
  mexhost::Session& session;
  std::span<const Input> inputs;
  Room<ArrayHandle, 4> arrays;
  InputArrays(mexhost::Session& s, std::span<const Input> in)
      : session(s), inputs(in), arrays(in.size()) {}
  ~InputArrays() {
    for (std::size_t k = 0; k < keptInputs.size() && k < arrays.size(); ++k) {
      if (!arrays[k] || keptInputs[k] || !inputs[k].real()) continue;
      try {
        keptInputs[k] = session.reuseBorrowedReal(std::exchange(arrays[k], nullptr), 0, 0, nullptr);
      } catch (...) {
        // Nothing kept: the next call makes its array.
      }
    }
    try {
      session.destroyArrays(arrays.span());
    } catch (...) {
    }
  }
  InputArrays(const InputArrays&) = delete;
  InputArrays& operator=(const InputArrays&) = delete;
};

// ---- results ----

py::object text(const mexhost::ArrayView& v, std::size_t row) {
  std::u16string units(v.cols, u'\0');
  for (std::size_t c = 0; c < v.cols; ++c) units[c] = v.chars[c * v.rows + row];
  int order = -1;  // little-endian code units
  PyObject* s = PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(units.data()),
                                      static_cast<Py_ssize_t>(units.size() * 2), "replace", &order);
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

// 1x1 doubles are Python numbers, other doubles 2-D numpy arrays, a one-row char array a str (a
// char array of several rows a list of str, one per row), an unassigned output None.
py::object result(const mexhost::ArrayView& v, bool scalars) {
  if (v.classId == ClassChar) {
    if (v.rows <= 1) return v.rows == 0 ? py::str("") : text(v, 0);
    py::list rows;
    for (std::size_t r = 0; r < v.rows; ++r) rows.append(text(v, r));
    return rows;
  }
  if (v.classId != ClassDouble) return py::none();
  std::size_t n = v.rows * v.cols;
  if (scalars && n == 1 && v.rows == 1) {
    if (v.im) return py::reinterpret_steal<py::object>(PyComplex_FromDoubles(v.re[0], v.im[0]));
    return py::reinterpret_steal<py::object>(PyFloat_FromDouble(v.re[0]));
  }
  std::vector<py::ssize_t> dims = {static_cast<py::ssize_t>(v.rows),
                                   static_cast<py::ssize_t>(v.cols)};
  if (v.im) {
    py::array_t<std::complex<double>, py::array::f_style> a(dims);
    auto* p = a.mutable_data();
    for (std::size_t k = 0; k < n; ++k) p[k] = {v.re[k], v.im[k]};
    return a;
  }
  py::array_t<double, py::array::f_style> a(dims);
  if (n) std::memcpy(a.mutable_data(), v.re, n * sizeof(double));
  return a;
}

// angle's result takes the shape of its argument: 0-D (or a Python number) a float.
py::object reshaped(py::object value, const InputShape& shape) {
  if (!py::isinstance<py::array>(value)) {
    return value;
  }
  auto a = py::reinterpret_borrow<py::array>(value);
  if (shape.ndim < 0 || shape.ndim == 2) return value;
  py::ssize_t n = 1;
  for (py::ssize_t d : shape.dims) n *= d;
  if (n != a.size()) return value;
  py::tuple dims(shape.dims.size());
  for (std::size_t k = 0; k < shape.dims.size(); ++k) dims[k] = py::int_(shape.dims[k]);
  return a.attr("reshape")(dims);
}

// ---- diagnostics ----

void emitWarnings(std::string_view function, const std::vector<mexhost::Diagnostic>& warnings,
                  int stacklevel) {
  for (const mexhost::Diagnostic& w : warnings) {
    py::object warning =
        classes().moduleWarning(py::str(w.message), py::str(mexhost::identifier(function, w.id)));
    classes().warn(warning, py::arg("stacklevel") = stacklevel);
  }
}

[[noreturn]] void raiseError(std::string_view function, const mexhost::Diagnostic& error) {
  if (error.id == "outOfMemory") {
    PyErr_SetString(PyExc_MemoryError, error.message.c_str());
    throw py::error_already_set();
  }
  py::object e = classes().moduleError(py::str(error.message),
                                       py::str(mexhost::identifier(function, error.id)));
  PyErr_SetObject(classes().moduleError.ptr(), e.ptr());
  throw py::error_already_set();
}

// ---- calls ----

enum class Shaping { Generic, Angle };

// nargout as operator.index takes it (a Python int, a numpy integer, ...), or None for the
// function's declared count.
int32_t outputCount(py::handle nargout, const mexhost::FunctionInfo* f) {
  if (nargout.is_none()) return f ? f->maxOutputs : 1;
  PyObject* index = PyNumber_Index(nargout.ptr());
  if (!index) {
    PyErr_Clear();
    throw py::type_error("nargout must be an integer or None, not " + typeName(nargout));
  }
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow || n < INT32_MIN || n > INT32_MAX) {
    throw py::value_error("nargout " + py::repr(nargout).cast<std::string>() + " is out of range");
  }
  return static_cast<int32_t>(n);
}

// The arguments of one of the package's functions as CPython's vectorcall gives them: by
// position, then by the names of its parameters in order (sinusfit(target, support, frq),
// angle(h)). Those not given are left unsupplied, which the module reports; more than it names
// go to the module too, which refuses them. A name may not leave a gap before it, since the
// module counts its inputs. `values` has room for the positional ones and every name.
std::span<const py::handle> byPosition(std::string_view function, PyObject* const* args,
                                       std::size_t count, PyObject* kwnames,
                                       std::initializer_list<const char*> names,
                                       std::span<py::handle> values, py::handle& nargout) {
  for (std::size_t k = 0; k < count; ++k) values[k] = args[k];
  nargout = Py_None;
  Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (keywords == 0) return values.first(count);  // the usual call, by position
  // The value given for `name`, or null.
  auto given = [&](const char* name) -> PyObject* {
    for (Py_ssize_t j = 0; j < keywords; ++j) {
      if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, j), name) == 0) {
        return args[count + static_cast<std::size_t>(j)];
      }
    }
    return nullptr;
  };
  std::size_t used = count;
  std::string gap;
  std::size_t k = 0;
  for (const char* name : names) {
    PyObject* value = given(name);
    if (k++ < count) {
      if (value) {
        throw py::type_error(std::string(function) + "() got multiple values for argument '" +
                             name + "'");
      }
      continue;
    }
    if (!value) {
      if (gap.empty()) gap = name;
      continue;
    }
    if (!gap.empty()) {
      throw py::type_error(std::string(function) + "() missing argument '" + gap +
                           "', which comes before '" + name + "'");
    }
    values[used++] = value;
  }
  for (Py_ssize_t j = 0; j < keywords; ++j) {
    std::string key = py::str(PyTuple_GET_ITEM(kwnames, j));
    bool known = key == "nargout";
    for (const char* name : names) known = known || key == name;
    if (!known) {
      throw py::type_error(std::string(function) + "() got an unexpected keyword argument '" + key +
                           "'");
    }
  }
  if (PyObject* n = given("nargout")) nargout = n;
  return values.first(used);
}

// The most input elements in all for which a call of the package's own functions keeps the
// GIL (see invoke): such a call takes at most about ten microseconds.
constexpr std::size_t shortCallElements = 1024;

// Calls `name` (`function` when the caller found it) with `args`. `shortCalls`: the function's
// time grows with its inputs (the package's own), so that a call with few elements is short.
py::object invoke(const HoldPtr& hold, std::string_view name, std::span<const py::handle> args,
                  py::handle nargoutObj, Shaping shaping, int stacklevel,
                  const mexhost::FunctionInfo* function = nullptr, bool shortCalls = false) {
  mexhost::Module& module = hold->module();
  if (!function) function = module.find(name);
  int32_t nargout = outputCount(nargoutObj, function);
  std::array<Input, 4> local;
  std::vector<Input> heap(args.size() > local.size() ? args.size() : 0);
  std::span<Input> inputs = heap.empty() ? std::span<Input>(local).first(args.size()) : heap;
  InputShape shape;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    convert(args[k], name, k, inputs[k], k == 0 && shaping == Shaping::Angle ? &shape : nullptr);
  }
  if (!function) {  // not one of the module's: the host's refusal, in its words
    WithoutGil nogil;
    module.call(name, nargout, {});
  }
  // Room for every output asked for; a count beyond the host's bound is its to refuse.
  OutputArrays out(static_cast<std::size_t>(std::clamp(nargout, 1, 1024)));
  // A short call keeps the GIL, since giving it up and taking it back would cost a fifth of the
  // call (about 360 instructions of sinusfit's 1,800 over the C++ host at N = 8). Only when no
  // other thread of ours is without the GIL: then none holds the runtime's lock or waits for
  // it (each takes it only without the GIL, and lets go of it before it takes the GIL back),
  // and none can begin to until this thread lets go of the GIL, so this call never waits for
  // the lock with the GIL held. Another user of the runtime in the process that holds the lock
  // makes it wait, GIL held, until that call is done; that user never waits for the GIL with
  // the lock held (see mexhost::Session), so the wait ends.
  bool keepGil = false;
  if (shortCalls && releasedGil.load(std::memory_order_relaxed) == 0) {
    std::size_t elements = 0;
    for (const Input& in : inputs) elements += in.rows * in.cols;
    keepGil = elements <= shortCallElements;
  }
  mexhost::CallResult r;
  {
    // One hold of the runtime's lock for the inputs, the call and reading the outputs.
    WithoutGil nogil(!keepGil);
    mexhost::Session session;
    InputArrays in(session, inputs);
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      in.arrays[k] = makeInput(session, inputs[k], k);
    }
    r = session.call(module, *function, nargout, in.arrays.span(), out.arrays.span());
    out.take(session);
  }
  py::object value;
  if (r.ok()) {
    std::size_t count = out.views.size();
    if (nargout <= 1) {
      // angle keeps an array an array, even of one element.
      bool scalars = shaping != Shaping::Angle || shape.ndim <= 0;
      value = count ? result(out.views[0], scalars) : py::none();
      if (shaping == Shaping::Angle) value = reshaped(std::move(value), shape);
    } else {
      value = py::reinterpret_steal<py::object>(PyTuple_New(static_cast<Py_ssize_t>(count)));
      if (!value) throw py::error_already_set();
      for (std::size_t k = 0; k < count; ++k) {
        PyTuple_SET_ITEM(value.ptr(), static_cast<Py_ssize_t>(k),
                         result(out.views[k], true).release().ptr());
      }
    }
  }
  emitWarnings(name, r.warnings, stacklevel);
  if (r.error) raiseError(name, *r.error);
  return value;
}

// sinusfit over every row of `signal` (channels x N, C-contiguous double) and every angular
// frequency, positions start, start+1, ...: the GIL is released for the calls, and taken back
// every few milliseconds of them to look for signals, so that Ctrl-C ends a long fit at once
// (KeyboardInterrupt, every array of ours destroyed). The first error ends the loop; warnings
// of the same text are reported once.
using CArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
constexpr auto signalInterval = std::chrono::milliseconds(5);

py::tuple fitRows(CArray signal, CArray omegas, double start, bool warn, int stacklevel) {
  if (signal.ndim() != 2) throw py::value_error("_fit: the signal must be 2-D (channels x N)");
  if (omegas.ndim() != 1) throw py::value_error("_fit: the frequencies must be 1-D");
  HoldPtr hold = shippedModule();
  auto channels = static_cast<std::size_t>(signal.shape(0));
  auto n = static_cast<std::size_t>(signal.shape(1));
  auto frequencies = static_cast<std::size_t>(omegas.shape(0));
  py::array_t<double> A({signal.shape(0), omegas.shape(0)});
  py::array_t<double> phi({signal.shape(0), omegas.shape(0)});
  double* a = A.mutable_data();
  double* p = phi.mutable_data();
  const double* x = signal.data();
  const double* w = omegas.data();
  std::size_t total = channels * frequencies;
  if (total == 0) return py::make_tuple(std::move(A), std::move(phi));
  std::vector<mexhost::Diagnostic> warnings;
  std::optional<mexhost::Diagnostic> error;
  mexhost::Module& module = hold->module();
  // target, support, frq. reset() makes the new array before it destroys the one it replaces,
  // so that a failure to make it leaves the slot owning a live array, destroyed once.
  mexhost::OwnedArrays in;
  for (std::size_t done = 0; done < total && !error;) {
    {
      WithoutGil nogil;
      if (in.empty()) {
        in.reserve(3);
        for (int k = 0; k < 3; ++k) in.push_back(nullptr);
        in.reset(1, mexhost::makeRange(start, 1.0, n));  // the positions, stored as a range
      }
      auto until = std::chrono::steady_clock::now() + signalInterval;
      do {
        std::size_t c = done / frequencies, f = done % frequencies;
        if (f == 0) in.reset(0, mexhost::makeBorrowedReal(1, n, x + c * n));
        in.reset(2, mexhost::makeReal(1, 1, w + f));
        mexhost::CallResult r = module.call("sinusfit", 2, in.handles());
        mexhost::OwnedArrays delivered(std::move(r.outputs));
        double values[2] = {NAN, NAN};
        for (std::size_t k = 0; k < delivered.size() && k < 2; ++k) {
          if (!delivered[k]) continue;
          mexhost::ArrayView v = mexhost::view(delivered[k]);
          if (v.classId == ClassDouble && v.rows * v.cols == 1 && !v.im) values[k] = v.re[0];
        }
        a[c * frequencies + f] = values[0];
        p[c * frequencies + f] = values[1];
        for (mexhost::Diagnostic& d : r.warnings) {
          bool seen = false;
          for (const mexhost::Diagnostic& s : warnings)
            seen |= s.id == d.id && s.message == d.message;
          if (!seen) warnings.push_back(std::move(d));
        }
        if (r.error) error = std::move(r.error);
        ++done;
      } while (done < total && !error && std::chrono::steady_clock::now() < until);
    }
    if (done < total && !error && PyErr_CheckSignals() != 0) {
      py::error_already_set interrupted;  // taken with the GIL held
      {
        WithoutGil nogil;
        in.clear();
      }
      throw interrupted;
    }
  }
  {
    WithoutGil nogil;
    in.clear();
  }
  if (warn) emitWarnings("sinusfit", warnings, stacklevel);
  if (error) raiseError("sinusfit", *error);
  return py::make_tuple(std::move(A), std::move(phi));
}

// ---- the Module type ----

// A path as the file system takes it: str (encoded as os.fsencode does), bytes or os.PathLike.
// An embedded NUL is a ValueError, as for open().
std::string fileSystemPath(py::handle path) {
  PyObject* bytes = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &bytes)) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(bytes);
}

py::str decodedPath(const std::string& path) {
  PyObject* s = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

class PyModule;

// The Module objects __init__ made. Module.__new__(Module) alone gives an object whose C++ part
// pybind11 allocates, unconstructed, on its first use: nothing in it could tell it apart, but its
// address is not here. Guarded by the GIL (methods and destructors run with it).
std::unordered_set<const PyModule*>& madeModules() {
  static auto* made = new std::unordered_set<const PyModule*>;
  return *made;
}

class PyModule {
 public:
  explicit PyModule(const std::string& path)
      : path_(path), pathText_(decodedPath(path)), hold_(makeHold(path)) {
    const auto& fs = hold_->module().functions();
    py::tuple t(fs.size());
    for (std::size_t k = 0; k < fs.size(); ++k) {
      t[k] = classes().functionInfo(fs[k].name, fs[k].maxInputs, fs[k].maxOutputs);
    }
    functions_ = std::move(t);
    madeModules().insert(this);
  }
  ~PyModule() {
    madeModules().erase(this);
    close();
  }
  PyModule(const PyModule&) = delete;
  PyModule& operator=(const PyModule&) = delete;

  // The object Python hands a method, once __init__ has made it.
  static PyModule& self(PyModule* module) {
    if (!madeModules().contains(module)) {
      throw py::type_error("this sinusfit.Module was never initialised: make it with Module(path)");
    }
    return *module;
  }

  py::str path() const { return pathText_; }
  py::tuple functions() const { return functions_; }
  bool closed() const { return !hold_; }

  void close() {
    HoldPtr h = std::move(hold_);
    hold_.reset();
    if (h) {
      WithoutGil nogil;
      h.reset();  // the last holder of the load unloads it
    }
  }

  py::object call(const std::string& name, const py::args& args, const py::object& nargout) {
    HoldPtr h = hold_;  // a close() from another thread waits until this call is done with it
    if (!h) {
      PyErr_Format(PyExc_ValueError, "module '%U' is closed", pathText_.ptr());
      throw py::error_already_set();
    }
    std::vector<py::handle> values(args.begin(), args.end());
    py::object value = invoke(h, name, values, nargout, Shaping::Generic, 1);
    WithoutGil nogil;
    h.reset();
    return value;
  }

  std::string repr() const {
    return "<sinusfit.Module " + py::repr(pathText_).cast<std::string>() +
           (hold_ ? "" : " closed") + ">";
  }

 private:
  std::string path_;  // the file system's bytes
  py::str pathText_;  // as os.fsdecode gives them
  HoldPtr hold_;
  py::tuple functions_;
};

// ---- the package's own functions ----

constexpr const char* sinusfitDoc = R"(sinusfit(target, support, frq, *, nargout=None) -> (A, phi)

Amplitude A and phase phi (radians) of the component of `target` at the angular frequency
`frq` (radians per unit of position), where `support` holds the whole-numbered positions of the
samples: with N samples and C = sum(target * exp(-1j * frq * support)), A = 2*|C|/N and
phi = atan2(C.imag, C.real). The arguments may be given by position or by name.

A and phi are Python floats. Positions that are not whole numbers raise ModuleError
("sinusfit:error"); samples that do not sum to zero within 1e-6 give a ModuleWarning (the
signal does not span whole periods) and the call goes on. Fewer arguments leave the rest
unsupplied, which the module reports; nargout=1 returns A alone.)";

constexpr const char* angleDoc = R"(angle(h, *, nargout=None) -> float | numpy.ndarray

atan2(imag(h), real(h)) element by element. The result has the shape of h for 0-, 1- and 2-D
h; a 0-D h or a Python number gives a Python float.)";

// The host's own exceptions as the package's Python errors, for the exception being handled:
// false when it is none of them. The translator registered with pybind11 and raiseCurrent both
// use it, so that the two ways out raise them alike.
bool setPackageError() {
  try {
    throw;
  } catch (const PackageLoadError& e) {
    setError(classes().loadError ? classes().loadError.ptr() : PyExc_OSError, e.message);
  } catch (const mexhost::LoadError& e) {
    setError(classes().loadError ? classes().loadError.ptr() : PyExc_OSError, e.what());
  } catch (const mexhost::UsageError& e) {
    setError(PyExc_ValueError, e.what());
  } catch (...) {
    return false;
  }
  return true;
}

// An exception on its way out of a function that CPython calls directly, as pybind11 would
// raise it.
void raiseCurrent() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;  // a thread ending: never stopped here
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (...) {
    if (setPackageError()) return;
    try {
      throw;
    } catch (const std::bad_alloc& e) {
      PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
      PyErr_SetString(PyExc_RuntimeError, "an unknown C++ exception");
    }
  }
}

// sinusfit and angle are called far more often than anything else here, so they are CPython
// functions of the vectorcall kind (METH_FASTCALL | METH_KEYWORDS), which get their arguments
// in place: pybind11's dispatcher would make a tuple and a dict of them for *args and **kwargs
// on every call (1,900 instructions of a sinusfit call at N = 8, 1,400 of angle(0.5)).
template <Shaping shaping>
PyObject* packageFunction(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
  constexpr bool isAngle = shaping == Shaping::Angle;
  constexpr const char* name = isAngle ? "angle" : "sinusfit";
  try {
    auto count = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
    std::size_t room = count + (kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
    std::array<py::handle, 4> local;
    std::vector<py::handle> heap(room > local.size() ? room : 0);
    std::span<py::handle> values = heap.empty() ? std::span<py::handle>(local) : heap;
    py::handle nargout;
    std::span<const py::handle> given =
        isAngle
            ? byPosition(name, args, count, kwnames, {"h"}, values, nargout)
            : byPosition(name, args, count, kwnames, {"target", "support", "frq"}, values, nargout);
    HoldPtr hold = shippedModule();
    return invoke(hold, name, given, nargout, shaping, 1, hold->function(isAngle), true)
        .release()
        .ptr();
  } catch (...) {
    raiseCurrent();
    return nullptr;
  }
}

// ---- what sinusfit._testing reads (see testing_api.h) ----

int holdersOf(const char* path) noexcept {
  try {
    std::lock_guard guard(registryLock());
    auto it = registry().find(canonical(path));
    return it == registry().end() ? 0 : it->second->holders;
  } catch (...) {
    return -1;
  }
}

const sinusfit_python::TestingApi testingApi = {sinusfit_python::testingApiVersion, &holdersOf};

}  // namespace

PYBIND11_MODULE(_host, m) {
  m.doc() =
      "The compiled part of the sinusfit package: the host that loads modules and calls them. "
      "Use it through the sinusfit package.";

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (...) {
      if (!setPackageError()) throw;  // to pybind11's own translators
    }
  });

  m.def(
      "_bind",
      [](py::object moduleError, py::object moduleWarning, py::object loadError,
         py::object functionInfo, std::string defaultPath) {
        Classes& c = classes();
        c.moduleError = std::move(moduleError);
        c.moduleWarning = std::move(moduleWarning);
        c.loadError = std::move(loadError);
        c.functionInfo = std::move(functionInfo);
        c.warn = py::module_::import("warnings").attr("warn");
        c.numpyGeneric = py::module_::import("numpy").attr("generic");
        c.defaultPath = std::move(defaultPath);
      },
      "Gives the host the package's types and the path of the shipped module.");

  m.def(
      "_shutdown",
      [] {
        HoldPtr* h = nullptr;
        {
          WithoutGil nogil;
          std::lock_guard guard(defaultLock());
          defaultReady.store(false, std::memory_order_release);
          std::swap(h, defaultHold);
        }
        delete h;  // Hold's destructor releases the GIL for the terminators
        // The runtime's worker threads stop before the interpreter exits.
        WithoutGil nogil;
        try {
          mexhost::Session session;
          session.destroyArrays(keptInputs);
        } catch (const std::exception&) {
          // Gone either way (destroyArrays forgets every entry).
        }
        try {
          mexhost::shutdownRuntime();
        } catch (const std::exception&) {
          // Another thread is still inside a call: its workers are abandoned at exit.
        }
      },
      "Lets go of the shipped module (the interpreter is exiting).");

  // Made once for the life of the process: CPython keeps a pointer to each.
  static PyMethodDef packageFunctions[] = {
      {"sinusfit",
       reinterpret_cast<PyCFunction>(
           reinterpret_cast<void (*)()>(&packageFunction<Shaping::Generic>)),
       METH_FASTCALL | METH_KEYWORDS, sinusfitDoc},
      {"angle",
       reinterpret_cast<PyCFunction>(
           reinterpret_cast<void (*)()>(&packageFunction<Shaping::Angle>)),
       METH_FASTCALL | METH_KEYWORDS, angleDoc},
  };
  for (PyMethodDef& def : packageFunctions) {
    PyObject* f = PyCFunction_NewEx(&def, nullptr, m.attr("__name__").ptr());
    if (!f) throw py::error_already_set();
    m.attr(def.ml_name) = py::reinterpret_steal<py::object>(f);
  }

  m.def("_fit", &fitRows, py::arg("signal"), py::arg("omegas"), py::arg("start"), py::arg("warn"),
        py::arg("stacklevel"),
        "sinusfit on every row of a C-contiguous (channels, N) float64 signal at every angular "
        "frequency, positions start, start+1, ...; returns (A, phi) of shape (channels, K).");

  static const std::string setThreadsDoc =
      "set_threads(n) -> int\n\nSets how many worker threads the runtime may use for one long "
      "call (1: none; 1 to " +
      std::to_string(mexhost::maxThreads) +
      ") and returns the previous count. This setting wins over ARRAYS_THREADS in the "
      "environment, which wins over the number of CPUs the process may run on.";
  m.def(
      "set_threads",
      [](py::handle n) {
        PyObject* index = PyNumber_Index(n.ptr());
        if (!index) throw py::error_already_set();
        int overflow = 0;
        long long count = PyLong_AsLongLongAndOverflow(index, &overflow);
        Py_DECREF(index);
        if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow || !mexhost::isThreadCount(static_cast<double>(count))) {
          throw py::value_error("set_threads: the thread count " + mexhost::threadCountRule() +
                                ", not " + py::repr(n).cast<std::string>());
        }
        WithoutGil nogil;
        return mexhost::setThreads(static_cast<int>(count));
      },
      py::arg("n"), setThreadsDoc.c_str());
  m.def(
      "threads",
      [] {
        WithoutGil nogil;
        return mexhost::threads();
      },
      "threads() -> int\n\nThe runtime's worker thread count in effect.");

  m.attr("_testing_api") = py::capsule(&testingApi, sinusfit_python::testingApiName, nullptr);

  py::class_<PyModule>(m, "Module", R"(A loaded module: any shared object that exports mexLibrary.

Module(path) loads the file, checks its records and runs its initialisers; `path` is a str,
bytes or os.PathLike, as for open(). A path that is already loaded (by the package's own
functions or by another Module) shares that load. The load is let go by close() (or leaving a
`with` block); the last holder runs the terminators.)")
      .def(py::init([](py::handle path) { return new PyModule(fileSystemPath(path)); }),
           py::arg("path"))
      .def_property_readonly(
          "path", [](PyModule* m) { return PyModule::self(m).path(); },
          "The path the module was loaded from.")
      .def_property_readonly(
          "functions", [](PyModule* m) { return PyModule::self(m).functions(); },
          "The module's functions in table order: FunctionInfo(name, inputs, outputs) tuples.")
      .def_property_readonly(
          "closed", [](PyModule* m) { return PyModule::self(m).closed(); }, "True after close().")
      .def(
          "close", [](PyModule* m) { PyModule::self(m).close(); },
          "Lets go of the load; calls afterwards raise ValueError. Closing twice is harmless.")
      .def(
          "call",
          [](PyModule* m, const std::string& name, const py::args& args,
             const py::object& nargout) { return PyModule::self(m).call(name, args, nargout); },
          py::arg("name"), py::arg("nargout") = py::none(),
          R"(call(name, *args, nargout=None)

Calls a function by name with the module's own semantics. nargout=None asks for the function's
declared output count. Returns the single value when at most one output is asked for, a tuple
of the outputs otherwise. A 1x1 result is a float (complex when complex), a character result a
str, an unassigned output None, any other result a 2-D numpy array. A 1-D input is a row.

Errors raise ModuleError (with .identifier "function:category"), out of memory MemoryError;
warnings go through the warnings module as ModuleWarning.)")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PyModule* m, const py::args&) { PyModule::self(m).close(); })
      .def("__repr__", [](PyModule* m) { return PyModule::self(m).repr(); });
}
