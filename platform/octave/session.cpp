// The host side of the Octave bridge. Only this file talks to the host loader; it sees our
// runtime's arrays through the mexhost C++ interface and never calls the runtime's C mx*
// functions, whose names Octave's own process exports as well.
#include "platform/octave/session.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <new>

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

ArrayHandle makeInput(const Value& v) {
  switch (v.kind) {
    case Kind::Real:
      return mexhost::makeBorrowedReal(v.rows, v.cols, v.re);
    case Kind::Complex:
      return mexhost::makeComplex(v.rows, v.cols, v.re, v.im);
    case Kind::Chars:
      return mexhost::makeChars(v.rows, v.cols, v.chars);
    case Kind::Uninitialized:
      return mexhost::makeUninitialized();
    case Kind::Unsupported:
      break;
  }
  throw mexhost::UsageError("an input of an unsupported kind reached the host");
}

Value viewOutput(ArrayHandle h) {
  Value v;
  v.kind = Kind::Uninitialized;
  if (!h) return v;
  mexhost::ArrayView a = mexhost::view(h);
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
  if (h.holders <= 0) return;
  if (--h.holders > 0) return;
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
    std::size_t count = inputs.size();
    if (const mexhost::FunctionInfo* f = h.module->find(function)) {
      count = std::min(count, static_cast<std::size_t>(f->maxInputs) + 1);
    }
    mexhost::CallResult result;
    {
      mexhost::OwnedArrays in;  // destroyed however the call ends
      in.reserve(count);
      for (std::size_t k = 0; k < count; ++k) in.push_back(makeInput(inputs[k]));
      result = h.module->call(function, nargout, in.handles());
    }  // the runtime's input arrays go here, before anything of the result is looked at
    handles_.swap(result.outputs);  // owned from here on: release() destroys them
    warnings_.reserve(result.warnings.size());
    for (mexhost::Diagnostic& w : result.warnings) {
      warnings_.push_back({std::move(w.id), std::move(w.message)});
    }
    if (result.error) {
      error_ = {std::move(result.error->id), std::move(result.error->message)};
      release();
      return false;
    }
    outputs_.resize(handles_.size());
    for (std::size_t k = 0; k < handles_.size(); ++k) outputs_[k] = viewOutput(handles_[k]);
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
  mexhost::OwnedArrays(std::move(handles_)).clear();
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
