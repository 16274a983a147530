// sinusfit::fit: the module's sinusfit over channels and frequencies in Hz, with every array
// owned by a holder that releases it however the call ends.
#include "platform/host/fit.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <numbers>
#include <system_error>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#ifndef SINUSFIT_MODULE_FILE
#error "SINUSFIT_MODULE_FILE must name the module's file (sinusfit.so, sinusfit.dll)"
#endif

namespace sinusfit {

ModuleError::ModuleError(std::string identifier, const std::string& message)
    : std::runtime_error(message), identifier_(std::move(identifier)) {}

const std::string& ModuleError::identifier() const {
  return identifier_;
}

namespace {

// The folder libmexhost was loaded from: this file is part of it.
std::filesystem::path libraryFolder() {
#if defined(_WIN32)
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&libraryFolder), &self)) {
    throw mexhost::LoadError("sinusfit::fit: libmexhost cannot find its own file");
  }
  std::wstring file(32768, L'\0');
  file.resize(GetModuleFileNameW(self, file.data(), static_cast<DWORD>(file.size())));
  if (file.empty()) throw mexhost::LoadError("sinusfit::fit: libmexhost cannot find its own file");
  return std::filesystem::path(file).parent_path();
#else
  Dl_info info{};
  if (!dladdr(reinterpret_cast<const void*>(&libraryFolder), &info) || !info.dli_fname) {
    throw mexhost::LoadError("sinusfit::fit: libmexhost cannot find its own file");
  }
  std::error_code ec;
  std::filesystem::path file = std::filesystem::canonical(info.dli_fname, ec);
  if (ec) file = std::filesystem::absolute(info.dli_fname, ec);
  return file.parent_path();
#endif
}

// Paths cross the host API as UTF-8, on Windows too.
std::string utf8(const std::filesystem::path& path) {
  std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}
std::filesystem::path fromUtf8(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

// The module beside libmexhost: build/lib (build/bin on Windows) in the build tree,
// lib/sinusfit installed. Windows installs DLLs in bin/ and the module in lib/sinusfit/.
std::string defaultModule() {
  std::filesystem::path folder = libraryFolder();
  std::filesystem::path beside = folder / SINUSFIT_MODULE_FILE;
#if defined(_WIN32)
  std::error_code ec;
  std::filesystem::path installed = folder / ".." / "lib" / "sinusfit" / SINUSFIT_MODULE_FILE;
  if (!std::filesystem::exists(beside, ec) && std::filesystem::exists(installed, ec)) {
    return utf8(installed.lexically_normal());
  }
#endif
  return utf8(beside.lexically_normal());
}

// All of this layer's state: the modules fit() has loaded, by their canonical path, each loaded
// once and kept until the process exits. They are never unloaded: at exit the order in which
// libraries are finalised (and, on Windows, the loader lock held then) makes stopping the
// runtime's workers unsafe, and the system takes everything back anyway. Made on first use
// (a function-local static, so that two threads' first calls make it once) and never destroyed.
struct FitState {
  std::mutex lock;  // guards `modules`; held while a module is looked up or loaded
  std::map<std::string, std::unique_ptr<mexhost::Module>> modules;
};

FitState& fitState() {
  static FitState* const state = new FitState;
  return *state;
}

mexhost::Module& moduleFor(const Options& options) {
  std::string path = options.modulePath.empty() ? defaultModule() : options.modulePath;
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(fromUtf8(path), ec);
  std::string key = ec ? path : utf8(canonical);
  FitState& state = fitState();
  std::lock_guard guard(state.lock);
  auto it = state.modules.find(key);
  if (it != state.modules.end()) return *it->second;
  std::unique_ptr<mexhost::Module> module = mexhost::Module::load(path);
  mexhost::Module& m = *module;
  state.modules.emplace(std::move(key), std::move(module));  // on failure the module unloads again
  return m;
}

void warn(const Options& options, const mexhost::Diagnostic& d) {
  if (options.onWarning) {
    options.onWarning(d);
  } else {
    std::fprintf(stderr, "warning: %s\n", d.message.c_str());
  }
}

double scalar(ArrayHandle h) {
  if (!h) return NAN;
  mexhost::ArrayView v = mexhost::view(h);
  return v.classId == ClassDouble && v.rows * v.cols == 1 && !v.im ? v.re[0] : NAN;
}

}  // namespace

std::vector<Tone> fit(std::span<const double> data, std::size_t rows, std::size_t cols, double rate,
                      std::span<const double> freqsHz, const Options& options) {
  if (rows == 0) throw std::invalid_argument("sinusfit::fit: the signal has no samples");
  if (cols == 0 ? !data.empty() : data.size() % cols != 0 || data.size() / cols != rows) {
    throw std::invalid_argument("sinusfit::fit: the data does not hold rows x cols samples");
  }
  if (!(std::isfinite(rate) && rate > 0)) {
    throw std::invalid_argument("sinusfit::fit: the sample rate must be a positive number of Hz");
  }
  std::vector<Tone> result;
  result.reserve(cols * freqsHz.size());
  if (cols == 0 || freqsHz.empty()) return result;
  mexhost::Module& module = moduleFor(options);

  // The positions 0, 1, ..., rows-1 as a range: no memory, whatever the length.
  std::vector<mexhost::Diagnostic> warned;
  mexhost::OwnedArray support(mexhost::makeRange(0.0, 1.0, rows));
  mexhost::OwnedArray target, frequency;
  for (std::size_t c = 0; c < cols; ++c) {
    target.reset(mexhost::makeBorrowedReal(1, rows, data.data() + c * rows));
    for (double f : freqsHz) {
      const double w = 2 * std::numbers::pi * f / rate;
      frequency.reset(mexhost::makeReal(1, 1, &w));
      const ArrayHandle in[] = {target.get(), support.get(), frequency.get()};
      mexhost::CallResult r = module.call("sinusfit", 2, in);
      const mexhost::OwnedArrays delivered(std::move(r.outputs));
      for (const mexhost::Diagnostic& d : r.warnings) {
        bool seen = false;
        for (const mexhost::Diagnostic& s : warned) seen |= s.id == d.id && s.message == d.message;
        if (seen) continue;
        warned.push_back(d);
        warn(options, d);
      }
      if (r.error) {
        if (r.error->id == "outOfMemory") throw std::bad_alloc();
        throw ModuleError(mexhost::identifier("sinusfit", r.error->id), r.error->message);
      }
      result.push_back({delivered.size() > 0 ? scalar(delivered[0]) : NAN,
                        delivered.size() > 1 ? scalar(delivered[1]) : NAN});
    }
  }
  return result;
}

std::vector<Tone> fit(std::span<const double> signal, double rate, std::span<const double> freqsHz,
                      const Options& options) {
  return fit(signal, signal.size(), 1, rate, freqsHz, options);
}

Tone fit(std::span<const double> signal, double rate, double freqHz, const Options& options) {
  return fit(signal, signal.size(), 1, rate, std::span<const double>(&freqHz, 1), options)[0];
}

}  // namespace sinusfit
