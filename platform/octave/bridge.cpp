// The Octave side of the bridge. Only this file talks to Octave, with values.cpp for reading
// plain arguments from Octave's own values: every mx* and mex* call here is Octave's own (its
// process exports them); our runtime's arrays are reached solely through session.h, which is
// compiled against the host loader.
//
// A call runs in two steps. prepare() does all the work, with C++ objects alive, and leaves
// behind only what Octave itself frees: the output arrays in plhs, the texts of the warnings to
// raise (mxMalloc'd) and the error to raise (an array).
// raise() then runs with nothing alive in its frame but plain pointers, because raising a
// warning (one a user turned into an error) or an error leaves the frame without returning.
#include "platform/octave/bridge.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "octave/quit.h"  // octave::execution_exception, what Octave's mx* functions raise
#include "platform/common/utf.h"
#include "platform/octave/session.h"
#include "platform/octave/values.h"

// Octave's own warning and error functions (liboctinterp). Declared here, as octave/error.h
// declares them, since that header brings Octave's C++ mxArray class, which mex.h names as an
// opaque type of its own.
void warning_with_id(const char* id, const char* fmt, ...);
[[noreturn]] void error_with_id(const char* id, const char* fmt, ...);

namespace octavebridge {
namespace {

// What prepare() leaves for raise(): Octave's memory only, freed by Octave when the call ends.
struct Pending {
  const char* const* warnings = nullptr;  // identifier, message, identifier, message, ...
  std::size_t warningCount = 0;
  mxArray* error = nullptr;  // 1-by-1 struct: message, identifier
};

// A copy of `s` in mxMalloc'd memory, which Octave frees when the call is over however it ends.
const char* octaveCopy(const std::string& s) {
  char* p = static_cast<char*>(mxMalloc(s.size() + 1));
  if (!p) throw std::bad_alloc();
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

std::string identifier(const Gateway& g, const std::string& category) {
  return octavebridge::identifier(g.function, category);
}

mxArray* errorStruct(const std::string& id, const std::string& message) {
  const char* fields[] = {"message", "identifier"};
  mxArray* s = mxCreateStructMatrix(1, 1, 2, fields);
  mxSetField(s, 0, "message", mxCreateString(message.c_str()));
  mxSetField(s, 0, "identifier", mxCreateString(id.c_str()));
  return s;
}

// ---- inputs ----

// Storage for inputs that had to be converted; it lives until the call is over. Nothing is
// allocated for a call whose inputs are all read in place.
struct Converted {
  std::size_t inputs = 0;  // the call's argument count, the most strings `chars` holds
  std::vector<std::vector<double>> doubles;  // moving a vector keeps its data where it is
  std::vector<std::u16string> chars;         // a short string's data moves with it: never grown
  std::array<double, 4> scalars;             // real double scalars, read by value
  std::size_t scalarCount = 0;

  // Room for one more real scalar, or null.
  double* scalar() { return scalarCount < scalars.size() ? &scalars[scalarCount++] : nullptr; }

  const double* keep(std::vector<double>&& d) {
    doubles.push_back(std::move(d));
    return doubles.back().data();
  }
  const char16_t* keep(std::u16string&& text) {
    if (chars.empty()) chars.reserve(inputs);
    chars.push_back(std::move(text));
    return chars.back().data();
  }
};

template <typename T>
std::vector<double> widen(const void* data, std::size_t n) {
  std::vector<double> d(n);
  const T* p = static_cast<const T*>(data);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<double>(p[i]);
  return d;
}

std::vector<double> widenNumeric(mxClassID c, const void* data, std::size_t n) {
  if (!data || n == 0) return {};
  switch (c) {
    case mxSINGLE_CLASS:
      return widen<float>(data, n);
    case mxLOGICAL_CLASS:
      return widen<mxLogical>(data, n);
    case mxINT8_CLASS:
      return widen<int8_t>(data, n);
    case mxUINT8_CLASS:
      return widen<uint8_t>(data, n);
    case mxINT16_CLASS:
      return widen<int16_t>(data, n);
    case mxUINT16_CLASS:
      return widen<uint16_t>(data, n);
    case mxINT32_CLASS:
      return widen<int32_t>(data, n);
    case mxUINT32_CLASS:
      return widen<uint32_t>(data, n);
    case mxINT64_CLASS:
      return widen<int64_t>(data, n);
    case mxUINT64_CLASS:
      return widen<uint64_t>(data, n);
    default:
      return {};
  }
}

// What the refusal message calls an argument of a class or storage the module cannot take;
// empty when it can.
std::string refusedKind(const mxArray* a, mxClassID c) {
  switch (c) {
    case mxCELL_CLASS:
      return "a cell array";
    case mxSTRUCT_CLASS:
      return "a struct";
    case mxFUNCTION_CLASS:
      return "a function handle";
    case mxDOUBLE_CLASS:
    case mxSINGLE_CLASS:
    case mxLOGICAL_CLASS:
    case mxCHAR_CLASS:
    case mxINT8_CLASS:
    case mxUINT8_CLASS:
    case mxINT16_CLASS:
    case mxUINT16_CLASS:
    case mxINT32_CLASS:
    case mxUINT32_CLASS:
    case mxINT64_CLASS:
    case mxUINT64_CLASS:
      break;
    default: {
      const char* name = mxGetClassName(a);
      return std::string("an object of class \"") + (name ? name : "unknown") + "\"";
    }
  }
  if (mxIsSparse(a)) return "a sparse matrix";
  return {};
}

// The same for its shape: more than two dimensions are refused.
std::string refusedShape(const mxArray* a) {
  mwSize ndims = mxGetNumberOfDimensions(a);
  if (ndims <= 2) return {};
  const mwSize* dims = mxGetDimensions(a);
  std::string shape;
  for (mwSize k = 0; k < ndims; ++k) {
    if (k) shape += 'x';
    shape += std::to_string(dims[k]);
  }
  return "a " + std::to_string(ndims) + "-D array (" + shape + ")";
}

// Octave's char array (UTF-8 bytes, column-major) as the runtime's 16-bit characters. Each row
// is decoded on its own; bytes that are not UTF-8 are taken one character each.
bool decodeChars(const mxArray* a, Converted& store, Value& v, std::string& why) {
  std::size_t rows = mxGetM(a), cols = mxGetN(a);
  const mxChar* bytes = mxGetChars(a);
  std::size_t n = rows * cols;
  bool ascii = true;
  for (std::size_t i = 0; i < n && ascii; ++i) ascii = static_cast<unsigned char>(bytes[i]) < 0x80;
  std::u16string out;
  std::size_t width = cols;
  bool widened = ascii;
  if (!ascii) {
    std::vector<std::u16string> decoded(rows);
    bool valid = true;
    for (std::size_t r = 0; r < rows && valid; ++r) {
      std::string row(cols, '\0');
      for (std::size_t c = 0; c < cols; ++c) row[c] = bytes[r + c * rows];
      std::size_t bad = 0;
      valid = utf::appendUtf16(decoded[r], row, bad);
    }
    if (!valid) {
      widened = true;
    } else {
      width = decoded.empty() ? 0 : decoded[0].size();
      for (const std::u16string& row : decoded) {
        if (row.size() != width) {
          why = "a char matrix whose rows decode from UTF-8 to different numbers of characters";
          return false;
        }
      }
      out.resize(rows * width);
      for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < width; ++c) out[r + c * rows] = decoded[r][c];
      }
    }
  }
  if (widened) {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(bytes[i]);
    width = cols;
  }
  v.kind = Kind::Chars;
  v.rows = rows;
  v.cols = width;
  v.chars = store.keep(std::move(out));
  return true;
}

// Describes one argument for the host. Real doubles are read in place; everything else that
// is accepted is converted once into `store`.
//
// The data is asked for before the shape: Octave 7 turns a complex or range argument into a
// new array when its data is first read, and leaks the dimension array of the old one if that
// was asked for already (mxGetN, mxGetNumberOfDimensions, mxGetDimensions).
//
// A full real double matrix or scalar, by far the most common argument, is read from Octave's
// value (values.h); what that declines is recognised with plain queries (mxGetClassID compares
// class names), a double's shape read from the dimensions alone.
//
// What Octave's queries cost decides the order: mxGetNumberOfElements is cheap; mxGetPr records
// the pointer it gives out (an allocation, about 320 instructions), mxGetM copies the
// dimensions (about 210), and the first of mxGetNumberOfDimensions, mxGetDimensions and mxGetN
// makes the array's dimension list (about 440), which the others then read for free.
bool describeInput(const mxArray* a, Converted& store, Value& v, std::string& why) {
  static const char* const accepted =
      "; it takes full double, single, integer, logical and char arrays of at most 2 dimensions";
  std::size_t rows = 0, cols = 0;
  const double* data = nullptr;
  if (realMatrixInPlace(a, rows, cols, data)) {  // the usual argument, read from Octave's value
    v.kind = Kind::Real;
    v.rows = rows;
    v.cols = cols;
    v.re = data;
    return true;
  }
  if (mxIsDouble(a) && !mxIsSparse(a)) {
    bool complex = mxIsComplex(a);
    // Octave drops trailing singleton dimensions, so one element is 1x1, read by value when
    // it is real (mxGetScalar gives the double itself); any other shape needs the dimensions.
    std::size_t numel = mxGetNumberOfElements(a);
    double* value = numel == 1 && !complex ? store.scalar() : nullptr;
    if (value) {
      *value = mxGetScalar(a);
      v.re = value;
    } else {
      v.re = mxGetPr(a);
      v.im = complex ? mxGetPi(a) : nullptr;
    }
    if (numel == 1) {
      v.kind = complex ? Kind::Complex : Kind::Real;
      v.rows = 1;
      v.cols = 1;
      return true;
    }
    mwSize ndims = mxGetNumberOfDimensions(a);
    if (ndims > 2) {
      why = refusedShape(a) + accepted;
      return false;
    }
    const mwSize* dims = mxGetDimensions(a);
    v.kind = complex ? Kind::Complex : Kind::Real;
    v.rows = ndims > 0 ? dims[0] : 0;
    v.cols = ndims > 1 ? dims[1] : 1;
    return true;
  }
  mxClassID c = mxGetClassID(a);
  why = refusedKind(a, c);
  if (!why.empty()) {
    why += accepted;
    return false;
  }
  bool complex = mxIsComplex(a);
  const void* re = nullptr;
  const void* im = nullptr;
  if (c == mxCHAR_CLASS) {
    re = mxGetChars(a);
  } else if (c == mxDOUBLE_CLASS) {
    re = mxGetPr(a);
    if (complex) im = mxGetPi(a);
  } else {
    re = mxGetData(a);
    if (complex) im = mxGetImagData(a);
  }
  why = refusedShape(a);
  if (!why.empty()) {
    why += accepted;
    return false;
  }
  if (c == mxCHAR_CLASS) return decodeChars(a, store, v, why);
  v.rows = mxGetM(a);
  v.cols = mxGetN(a);
  v.kind = complex ? Kind::Complex : Kind::Real;
  if (c == mxDOUBLE_CLASS) {
    v.re = static_cast<const double*>(re);
    v.im = static_cast<const double*>(im);
    return true;
  }
  std::size_t n = v.rows * v.cols;
  v.re = store.keep(widenNumeric(c, re, n));
  if (complex) v.im = store.keep(widenNumeric(c, im, n));
  return true;
}

// ---- outputs ----

mxArray* charsToOctave(const Value& v) {
  std::size_t rows = v.rows, cols = v.cols;
  std::vector<std::string> encoded(rows);
  std::size_t width = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    std::u16string row(cols, u'\0');
    for (std::size_t c = 0; c < cols; ++c) row[c] = v.chars[r + c * rows];
    utf::appendUtf8(encoded[r], row);
    width = std::max(width, encoded[r].size());
  }
  if (rows == 0) width = cols;
  mwSize dims[2] = {static_cast<mwSize>(rows), static_cast<mwSize>(width)};
  mxArray* out = mxCreateCharArray(2, dims);
  mxChar* bytes = mxGetChars(out);
  for (std::size_t r = 0; r < rows; ++r) {
    encoded[r].resize(width, ' ');  // rows of different lengths are padded, as char() does
    for (std::size_t c = 0; c < width; ++c) bytes[r + c * rows] = encoded[r][c];
  }
  return out;
}

// Octave's copy of one output; null for one Octave cannot be given.
mxArray* toOctave(const Value& v) {
  std::size_t n = v.rows * v.cols;
  switch (v.kind) {
    case Kind::Real:
    case Kind::Complex: {
      bool complex = v.kind == Kind::Complex;
      if (!complex && n == 1 && v.rows == 1) return mxCreateDoubleScalar(v.re[0]);
      mxArray* out =
          mxCreateUninitNumericMatrix(v.rows, v.cols, mxDOUBLE_CLASS, complex ? mxCOMPLEX : mxREAL);
      if (n) std::memcpy(mxGetPr(out), v.re, n * sizeof(double));
      if (n && complex) std::memcpy(mxGetPi(out), v.im, n * sizeof(double));
      return out;
    }
    case Kind::Chars:
      return charsToOctave(v);
    case Kind::Uninitialized:
      return mxCreateDoubleMatrix(0, 0, mxREAL);  // an output the function never assigned
    case Kind::Unsupported:
      break;
  }
  return nullptr;
}

// ---- one call ----

Pending convertAndCall(Gateway& g, int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  Pending pending;
  if (!g.attached) {
    Diagnostic failure;
    if (!attach(failure)) {
      pending.error =
          errorStruct(identifier(g, failure.id), std::string(g.function) + ": " + failure.message);
      return pending;
    }
    mexAtExit(g.onUnload);
    g.attached = true;
  }

  Converted store;
  store.inputs = static_cast<std::size_t>(nrhs);
  SmallVector<Value, 8> inputs;
  inputs.resize(static_cast<std::size_t>(nrhs));
  for (int i = 0; i < nrhs; ++i) {
    std::string why;
    if (!describeInput(prhs[i], store, inputs[static_cast<std::size_t>(i)], why)) {
      pending.error = errorStruct(
          identifier(g, "unsupportedArgument"),
          std::string(g.function) + ": argument " + std::to_string(i + 1) + " is " + why);
      return pending;
    }
  }

  Call call;
  bool ok = call.run(g.function, nlhs, inputs.span());
  if (ok) {
    // Element 0 even when nlhs is 0: that one becomes ans.
    std::size_t room = static_cast<std::size_t>(nlhs < 1 ? 1 : nlhs);
    std::span<const Value> outputs = call.outputs();
    for (std::size_t k = 0; k < outputs.size() && k < room; ++k) {
      mxArray* out = toOctave(outputs[k]);
      if (!out) {
        ok = false;
        pending.error = errorStruct(identifier(g, "unsupportedOutput"),
                                    std::string(g.function) + ": output " + std::to_string(k + 1) +
                                        " is of a kind that Octave cannot be given");
        break;
      }
      plhs[k] = out;
    }
  }
  call.release();  // our arrays are all gone before anything is raised

  const std::vector<Diagnostic>& warnings = call.warnings();
  if (!warnings.empty()) {
    std::size_t count = warnings.size();
    auto texts = static_cast<const char**>(mxMalloc(2 * count * sizeof(const char*)));
    if (!texts) throw std::bad_alloc();
    for (std::size_t k = 0; k < count; ++k) {
      texts[2 * k] = octaveCopy(identifier(g, warnings[k].id));
      texts[2 * k + 1] = octaveCopy(warnings[k].message);
    }
    pending.warnings = texts;
    pending.warningCount = count;
  }
  if (!ok && !pending.error) {
    pending.error = errorStruct(identifier(g, call.error().id), call.error().message);
  }
  return pending;
}

// Octave's mx* functions report an array they cannot allocate as an error without an
// identifier ("<function>: failed to allocate N bytes of memory").
bool octaveOutOfMemory(const octave::execution_exception& e) {
  const std::string message = e.message();
  return e.identifier() == "Octave:bad-alloc" ||
         (e.identifier().empty() && (message.find("failed to allocate") != std::string::npos ||
                                     message.find("out of memory") != std::string::npos));
}

// Our own C++ failures stop here, and so does Octave's failure to allocate an array for us,
// which becomes <function>:outOfMemory like our own. Octave's other exceptions out of its mx*
// functions (another error, an interrupt) go on to Octave as they would from any MEX file; by
// then the destructors on the way have released every array of ours.
Pending prepare(Gateway& g, int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  std::string detail;
  try {
    return convertAndCall(g, nlhs, plhs, nrhs, prhs);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  } catch (const octave::execution_exception& e) {
    if (!octaveOutOfMemory(e)) throw;
    detail = ": " + e.message();
  }
  Pending pending;
  pending.error = errorStruct(identifier(g, "outOfMemory"), "out of memory" + detail);
  return pending;
}

// A char array's text, copied into mxMalloc'd memory, which Octave frees when the call is over
// however it ends (mxArrayToString's memory is not: it would leak whenever a raise leaves the
// frame).
const char* text(const mxArray* a, const char* otherwise) {
  std::size_t size = mxGetNumberOfElements(a) + 1;  // Octave's chars are UTF-8 bytes
  char* s = static_cast<char*>(mxMalloc(size));
  if (!s || mxGetString(a, s, size) != 0) return otherwise;
  return s;
}

// Raises what prepare() left, warnings first, in the order the module raised them, through
// Octave's own warning and error functions: each honours the identifier's state (off, on,
// error) and sets lastwarn or lasterror, as Octave's warning() and error() do, at a fraction of
// the cost of calling those by name. mexWarnMsgIdAndTxt/mexErrMsgIdAndTxt are not used, since
// they put "<function>: " in front of the text: the module's texts reach Octave exactly as
// they are. Nothing here has a destructor; each raise may leave this frame for good.
void raise(const Pending& pending) {
  for (std::size_t k = 0; k < pending.warningCount; ++k) {
    warning_with_id(pending.warnings[2 * k], "%s", pending.warnings[2 * k + 1]);
  }
  if (pending.error) {
    error_with_id(text(mxGetField(pending.error, 0, "identifier"), "octavebridge:error"), "%s",
                  text(mxGetField(pending.error, 0, "message"), "error"));
  }
}

}  // namespace

void call(Gateway& gateway, int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  Pending pending = prepare(gateway, nlhs, plhs, nrhs, prhs);
  raise(pending);
}

void threads(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  static const char* const name = "sinusfit_threads";
  Pending pending;
  auto fail = [&](const std::string& category, const std::string& message) {
    pending.error = errorStruct(std::string(name) + ":" + category, message);
  };
  try {
    Diagnostic failure;
    int count = 0;
    if (nrhs > 1 || nlhs > 1) {
      fail("usage", "usage: previous = sinusfit_threads (N), or count = sinusfit_threads ()");
    } else if (nrhs == 0) {
      if (threads(count, failure)) {
        plhs[0] = mxCreateDoubleScalar(count);
      } else {
        fail(failure.id, std::string(name) + ": " + failure.message);
      }
    } else {
      const mxArray* a = prhs[0];
      double n = mxIsNumeric(a) && !mxIsComplex(a) && mxGetNumberOfElements(a) == 1
                     ? mxGetScalar(a)
                     : 0.5;  // not a count: refused by setThreads
      int previous = 0;
      if (setThreads(n, previous, failure)) {
        plhs[0] = mxCreateDoubleScalar(previous);
      } else {
        fail(failure.id, std::string(name) + ": " + failure.message);
      }
    }
  } catch (const std::bad_alloc&) {
    fail("outOfMemory", "out of memory");
  }
  raise(pending);
}

void threadsUnloaded() {
  releaseRuntime();
}

void unload(Gateway& gateway) {
  if (!gateway.attached) return;
  gateway.attached = false;
  detach();
}

}  // namespace octavebridge
