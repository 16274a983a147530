// The Octave side of the bridge. Only this file talks to Octave: every mx* and mex* call here
// is Octave's own (its process exports them); our runtime's arrays are reached solely through
// session.h, which is compiled against the host loader.
//
// A call runs in two steps. prepare() does all the work, with C++ objects alive, and leaves
// behind only Octave arrays: the outputs in plhs, the warnings to raise and the error to raise.
// raise() then runs with nothing alive in its frame but plain pointers, because raising a
// warning (one a user turned into an error) or an error leaves the frame without returning.
#include "platform/octave/bridge.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "octave/quit.h"  // octave::execution_exception, what Octave's mx* functions raise
#include "platform/common/utf.h"
#include "platform/octave/session.h"

namespace octavebridge {
namespace {

// What prepare() leaves for raise(): Octave arrays only, freed by Octave when the call ends.
struct Pending {
  mxArray* warnings = nullptr;  // n-by-2 cell: identifier, message
  mxArray* error = nullptr;     // 1-by-1 struct: message, identifier
};

std::string identifier(const Gateway& g, const std::string& category) {
  return std::string(g.function) + ":" + (category.empty() ? "error" : category);
}

mxArray* errorStruct(const std::string& id, const std::string& message) {
  const char* fields[] = {"message", "identifier"};
  mxArray* s = mxCreateStructMatrix(1, 1, 2, fields);
  mxSetField(s, 0, "message", mxCreateString(message.c_str()));
  mxSetField(s, 0, "identifier", mxCreateString(id.c_str()));
  return s;
}

// ---- inputs ----

// Storage for inputs that had to be converted; it lives until the call is over.
struct Converted {
  std::vector<std::vector<double>> doubles;
  std::vector<std::u16string> chars;

  const double* keep(std::vector<double>&& d) {
    doubles.push_back(std::move(d));
    return doubles.back().data();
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
std::string refusedKind(const mxArray* a) {
  switch (mxGetClassID(a)) {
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
  store.chars.push_back(std::move(out));
  v.kind = Kind::Chars;
  v.rows = rows;
  v.cols = width;
  v.chars = store.chars.back().data();
  return true;
}

// Describes one argument for the host. Real doubles are read in place; everything else that
// is accepted is converted once into `store`.
//
// The data is asked for before the shape: Octave 7 turns a complex or range argument into a
// new array when its data is first read, and leaks the dimension array of the old one if that
// was asked for already (mxGetN, mxGetNumberOfDimensions, mxGetDimensions).
bool describeInput(const mxArray* a, Converted& store, Value& v, std::string& why) {
  static const char* const accepted =
      "; it takes full double, single, integer, logical and char arrays of at most 2 dimensions";
  why = refusedKind(a);
  if (!why.empty()) {
    why += accepted;
    return false;
  }
  mxClassID c = mxGetClassID(a);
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
  store.doubles.reserve(2 * static_cast<std::size_t>(nrhs));
  store.chars.reserve(static_cast<std::size_t>(nrhs));
  std::vector<Value> inputs(static_cast<std::size_t>(nrhs));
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
  bool ok = call.run(g.function, nlhs, inputs);
  if (ok) {
    // Element 0 even when nlhs is 0: that one becomes ans.
    std::size_t room = static_cast<std::size_t>(nlhs < 1 ? 1 : nlhs);
    const std::vector<Value>& outputs = call.outputs();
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
    pending.warnings = mxCreateCellMatrix(count, 2);
    for (std::size_t k = 0; k < count; ++k) {
      mxSetCell(pending.warnings, k, mxCreateString(identifier(g, warnings[k].id).c_str()));
      mxSetCell(pending.warnings, k + count, mxCreateString(warnings[k].message.c_str()));
    }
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
  std::string message = "out of memory";
  try {
    return convertAndCall(g, nlhs, plhs, nrhs, prhs);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  } catch (const octave::execution_exception& e) {
    if (!octaveOutOfMemory(e)) throw;
    message += ": " + e.message();
  }
  Pending pending;
  pending.error = errorStruct(identifier(g, "outOfMemory"), message);
  return pending;
}

// Raises what prepare() left, warnings first, in the order the module raised them. Octave's
// warning() and error() are used rather than mexWarnMsgIdAndTxt/mexErrMsgIdAndTxt, which put
// "<function>: " in front of the text: the module's texts reach Octave exactly as they are.
// Nothing here has a destructor; each raise may leave this frame for good.
void raise(const Pending& pending) {
  if (pending.warnings) {
    std::size_t count = mxGetM(pending.warnings);
    for (std::size_t k = 0; k < count; ++k) {
      mxArray* args[3] = {mxGetCell(pending.warnings, k), mxCreateString("%s"),
                          mxGetCell(pending.warnings, k + count)};
      mexCallMATLAB(0, nullptr, 3, args, "warning");
      mxDestroyArray(args[1]);
    }
  }
  if (pending.error) {
    mxArray* err = pending.error;
    mexCallMATLAB(0, nullptr, 1, &err, "error");
    // error() does not come back; should it ever, the MEX interface raises instead.
    char* id = mxArrayToString(mxGetField(err, 0, "identifier"));
    char* message = mxArrayToString(mxGetField(err, 0, "message"));
    mexErrMsgIdAndTxt(id ? id : "octavebridge:error", "%s", message ? message : "error");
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
                     : 0.5;  // not a count: refused below
      int previous = 0;
      if (!(n >= 1 && n <= 1024 && n == static_cast<int>(n))) {
        fail("invalidCount",
             std::string(name) + ": the thread count must be a whole number from 1 to 1024");
      } else if (setThreads(static_cast<int>(n), previous, failure)) {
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
