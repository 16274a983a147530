// Fitting tones in the user's units: a signal sampled at `rate` Hz and frequencies in Hz, over
// the host API of <sinusfit/mexhost.h>. Every array these functions make is released on every
// path, errors included; the caller owns nothing but the results.
//
//   std::vector<double> x = ...;                     // samples at 1 kHz
//   sinusfit::Tone t = sinusfit::fit(x, 1000.0, 50.0);
//   // x[k] is about t.amplitude * cos(2*pi*50*k/1000 + t.phase)
//
// Each channel is fitted by the module's sinusfit with the positions 0, 1, ..., N-1 of its
// samples as the support and 2*pi*f/rate as the angular frequency, so the phase is the one at the
// first sample.
//
// The module is loaded on first use and stays loaded, shared by every later call with the same
// path, until the process exits. Calls from several threads are safe (the host serialises
// them). A module that these functions have loaded cannot also be loaded with
// mexhost::Module::load in the same process (the host loads a file once).
//
// Errors:
// - ModuleError: the module refused the call (its message and "function:category" identifier);
// - mexhost::LoadError: the module cannot be found or loaded;
// - std::invalid_argument: no samples, a rate that is not a positive finite number, or a data
//   size that is not rows x cols;
// - std::bad_alloc: memory ran out, in the module, the runtime or here.
// A warning of the module (a channel that does not span whole periods) goes to
// Options::onWarning, once for each distinct text in one call of fit.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <sinusfit/mexhost.h>

namespace sinusfit {

struct Tone {
  double amplitude;
  double phase;  // radians, at the first sample
};

struct Options {
  // The module to load; empty: the module installed beside libmexhost (found from where
  // libmexhost itself is loaded, in the build tree or installed).
  std::string modulePath = {};
  // Receives each warning; empty: "warning: TEXT" on standard error.
  std::function<void(const mexhost::Diagnostic&)> onWarning = {};
};

// An error the module raised. what() is the module's text, exactly.
class ModuleError : public std::runtime_error {
 public:
  ModuleError(std::string identifier, const std::string& message);
  // "function:category", as the other hosts give it: "sinusfit:error",
  // "sinusfit:sizeMismatch", ...
  const std::string& identifier() const;

 private:
  std::string identifier_;
};

// One channel at one frequency in Hz.
Tone fit(std::span<const double> signal, double rate, double freqHz, const Options& = {});

// One channel at each frequency in Hz: result[f].
std::vector<Tone> fit(std::span<const double> signal, double rate, std::span<const double> freqsHz,
                      const Options& = {});

// Several channels of one length: `data` column-major, rows samples x cols channels (channel c
// is data[c * rows] to data[c * rows + rows - 1]). Returns result[c * freqsHz.size() + f].
std::vector<Tone> fit(std::span<const double> data, std::size_t rows, std::size_t cols, double rate,
                      std::span<const double> freqsHz, const Options& = {});

}  // namespace sinusfit
