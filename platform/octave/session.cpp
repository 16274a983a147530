// The host side of the Octave bridge. Only this file talks to the host loader; it sees our
// runtime's arrays through the mexhost C++ interface and never calls the runtime's C mx*
// functions, whose names Octave's own process exports as well.
#include "platform/octave/session.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "platform/host/mexhost.h"
#include "platform/octave/testing.h"

#ifndef OCTAVEBRIDGE_MODULE_FILE
#error "OCTAVEBRIDGE_MODULE_FILE must name the module's file"
#endif

namespace octavebridge {
namespace {

// The process's one loaded module. Never destroyed by a static destructor: at process exit the
// module may already be finalised by then; the gateways' exit hooks unload it before that.
struct Holder {
  std::unique_ptr<mexhost::Module> module;
  int holders = 0;
  int loads = 0;
  std::string path;
  // The functions the gateways called, by the address of the gateway's name, so that a call
  // compares no names. A gateway's name lives as long as its .mex file, which holds the module
  // while it is attached; every detach forgets them all, so no address outlives its file here.
  struct Found {
    const char* name = nullptr;
    const mexhost::FunctionInfo* function = nullptr;
  };
  std::array<Found, 8> found{};
  // The runtime's arrays for the first few real inputs, kept from one call to the next and
  // pointed at each call's data (mexhost::Session::reuseBorrowedReal), at no data in between.
  // Used only inside a session, so guarded by the runtime's lock; destroyed when the module is.
  std::array<ArrayTag*, 4> kept{};

  const mexhost::FunctionInfo* function(const char* name) {
    for (const Found& f : found) {
      if (f.name == name) return f.function;
    }
    const mexhost::FunctionInfo* f = module->find(name);
    for (Found& slot : found) {
      if (!slot.name) {
        slot = {name, f};
        break;
      }
    }
    return f;
  }
};

Holder& holder() {
  static Holder* h = new Holder;
  return *h;
}

// The module sits beside this library: build/lib in the build tree, lib/sinusfit installed.
std::string modulePath() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<const void*>(&modulePath), &info) || !info.dli_fname) {
    throw mexhost::LoadError("the bridge library cannot find its own file");
  }
  std::string self = info.dli_fname;
  char resolved[PATH_MAX];
  if (realpath(self.c_str(), resolved)) self = resolved;
  std::string::size_type slash = self.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : self.substr(0, slash);
  return dir + "/" + OCTAVEBRIDGE_MODULE_FILE;
}

const char* describe(const std::exception& e) {
  const char* what = e.what();
  return what && *what ? what : "an unexpected failure";
}

// Records a diagnostic where no exception may leave: short texts need no allocation.
void record(Diagnostic& to, const char* id, const char* message) noexcept {
  try {
    to.id = id;
    to.message = message;
  } catch (...) {
    to.id.clear();
    to.message.clear();
    to.id = "outOfMemory";
    to.message = "out of memory";
  }
}

ArrayHandle makeInput(mexhost::Session& session, const Value& v) {
  switch (v.kind) {
    case Kind::Real:
      return session.makeBorrowedReal(v.rows, v.cols, v.re);
    case Kind::Complex:
      return session.makeComplex(v.rows, v.cols, v.re, v.im);
    case Kind::Chars:
      return session.makeChars(v.rows, v.cols, v.chars);
    case Kind::Uninitialized:
      return session.makeUninitialized();
    case Kind::Unsupported:
      break;
  }
  throw mexhost::UsageError("an input of an unsupported kind reached the host");
}

Value viewOutput(mexhost::Session& session, ArrayHandle h) {
  Value v;
  v.kind = Kind::Uninitialized;
  if (!h) return v;
  mexhost::ArrayView a = session.view(h);
  v.rows = a.rows;
  v.cols = a.cols;
  switch (a.classId) {
    case ClassDouble:
      v.kind = a.im ? Kind::Complex : Kind::Real;
      v.re = a.re;
      v.im = a.im;
      break;
    case ClassChar:
      v.kind = Kind::Chars;
      v.chars = a.chars;
      break;
    case ClassUninitialized:
      v.kind = Kind::Uninitialized;
      break;
    default:
      v.kind = Kind::Unsupported;
      break;
  }
  return v;
}

}  // namespace

bool attach(Diagnostic& failure) noexcept {
  Holder& h = holder();
  try {
    if (!h.module) {
      if (h.path.empty()) h.path = modulePath();
      // Deep binding: the module's runtime calls must reach our libmatlb/libmx, not the
      // functions of the same names that Octave's own libraries export to the process.
      h.module = mexhost::Module::load(h.path, {.deepBind = true});
      ++h.loads;
    }
    ++h.holders;
    return true;
  } catch (const std::exception& e) {
    record(failure, "loadFailed", describe(e));
  } catch (...) {
    record(failure, "loadFailed", "the module could not be loaded");
  }
  if (h.holders == 0) h.module.reset();
  return false;
}

void detach() noexcept {
  Holder& h = holder();
  h.found = {};
  if (h.holders <= 0) return;
  if (--h.holders > 0) return;
  try {
    mexhost::Session session;
    session.destroyArrays(h.kept);
  } catch (...) {
    // Gone either way (destroyArrays forgets every entry).
  }
  try {
    h.module.reset();  // runs the terminators, then closes the module
  } catch (...) {
    // The destructor reports nothing; the module is gone either way.
  }
  releaseRuntime();
}

void releaseRuntime() noexcept {
  if (holder().holders > 0) return;  // a gateway still holds the module
  // Octave may unload this library, and the runtime's with it, once no .mex file is left: the
  // runtime's workers are stopped and its memory given back first.
  try {
    mexhost::shutdownRuntime();
  } catch (...) {
    // Inside a call (it cannot be, with no holder left) or out of memory: nothing to report to.
  }
}

bool Call::run(const char* function, int32_t nargout, std::span<const Value> inputs) noexcept {
  release();
  warnings_.clear();
  error_ = {};
  try {
    Holder& h = holder();
    if (!h.module) {
      error_ = {"loadFailed", "the module is not loaded"};
      return false;
    }
    // More inputs than the function declares are the module's own error, whatever their
    // number: it is given one more than declared, so that the host's own limit on inputs
    // (1024) never stands in front of the module's message.
    const mexhost::FunctionInfo* f = h.function(function);
    if (!f) h.module->call(function, nargout, {});  // throws: the refusal names its functions
    if (!f) throw mexhost::UsageError(std::string("no function '") + function + "'");
    std::size_t count = std::min(inputs.size(), static_cast<std::size_t>(f->maxInputs) + 1);
    std::size_t room = static_cast<std::size_t>(std::clamp(nargout, 1, 1024));
    handles_.resize(room);
    mexhost::CallResult result;
    {
      // One hold of the runtime's lock: the inputs, the call, and reading the outputs. A 1x1
      // double output is copied out and destroyed at once, so that release() has nothing left
      // to destroy for the usual results.
      mexhost::Session session;
      SmallVector<ArrayTag*, 8> in;
      in.resize(count);
      // The runtime's input arrays, destroyed however the call ends, but for the kept ones
      // (see Holder::kept), which go back there pointing at no data.
      struct Inputs {
        mexhost::Session& session;
        std::span<ArrayTag*> arrays;
        std::span<const Value> values;
        std::array<ArrayTag*, 4>& kept;
        ~Inputs() {
          for (std::size_t k = 0; k < kept.size() && k < arrays.size(); ++k) {
            if (!arrays[k] || kept[k] || values[k].kind != Kind::Real) continue;
            try {
              kept[k] = session.reuseBorrowedReal(std::exchange(arrays[k], nullptr), 0, 0, nullptr);
            } catch (...) {
              // Nothing kept: the next call makes its array.
            }
          }
          try {
            session.destroyArrays(arrays);
          } catch (...) {
          }
        }
      } made{session, in.span(), inputs, h.kept};
      for (std::size_t k = 0; k < count; ++k) {
        const Value& v = inputs[k];
        in[k] =
            k < h.kept.size() && v.kind == Kind::Real
                ? session.reuseBorrowedReal(std::exchange(h.kept[k], nullptr), v.rows, v.cols, v.re)
                : makeInput(session, v);
      }
      result = session.call(*h.module, *f, nargout, in.span(), handles_.span());
      if (!result.error) {
        outputs_.resize(room);
        for (std::size_t k = 0; k < room; ++k) {
          Value v = viewOutput(session, handles_[k]);
          if (k < small_.size() && v.kind == Kind::Real && v.rows == 1 && v.cols == 1) {
            small_[k] = v.re[0];
            v.re = &small_[k];
            session.destroyArray(std::exchange(handles_[k], nullptr));
          }
          outputs_[k] = v;
        }
      }
    }
    warnings_.reserve(result.warnings.size());
    for (mexhost::Diagnostic& w : result.warnings) {
      warnings_.push_back({std::move(w.id), std::move(w.message)});
    }
    if (result.error) {
      error_ = {std::move(result.error->id), std::move(result.error->message)};
      release();
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    record(error_, "outOfMemory", "out of memory");
  } catch (const std::exception& e) {
    record(error_, "bridgeFailure", describe(e));
  } catch (...) {
    record(error_, "bridgeFailure", "an unexpected failure in the bridge");
  }
  release();
  return false;
}

void Call::release() noexcept {
  outputs_.clear();
  bool any = false;
  for (ArrayTag* a : handles_.span()) any |= a != nullptr;
  if (any) {
    try {
      mexhost::Session session;
      session.destroyArrays(handles_.span());
    } catch (...) {
      // A failure to destroy has nowhere to go; the arrays are forgotten either way.
    }
  }
  handles_.clear();
}

std::string identifier(const char* function, const std::string& category) {
  return mexhost::identifier(function, category);
}

bool setThreads(double count, int& previous, Diagnostic& failure) noexcept {
  try {
    if (!mexhost::isThreadCount(count)) {
      record(failure, "invalidCount", ("the thread count " + mexhost::threadCountRule()).c_str());
      return false;
    }
    previous = mexhost::setThreads(static_cast<int>(count));
    return true;
  } catch (const mexhost::UsageError& e) {
    record(failure, "invalidCount", describe(e));
  } catch (const std::bad_alloc&) {
    record(failure, "outOfMemory", "out of memory");
  } catch (const std::exception& e) {
    record(failure, "bridgeFailure", describe(e));
  }
  return false;
}

bool threads(int& count, Diagnostic& failure) noexcept {
  try {
    count = mexhost::threads();
    return true;
  } catch (const std::bad_alloc&) {
    record(failure, "outOfMemory", "out of memory");
  } catch (const std::exception& e) {
    record(failure, "bridgeFailure", describe(e));
  }
  return false;
}

namespace testing {

State state() noexcept {
  State s;
  try {
    Holder& h = holder();
    s.liveArrays = mexhost::liveArrays();
    s.holders = h.holders;
    s.loads = h.loads;
    s.modulePath = h.path.empty() ? modulePath() : h.path;
  } catch (...) {
    // Whatever was read stays; the tests compare it with what they expect.
  }
  return s;
}

}  // namespace testing
}  // namespace octavebridge
