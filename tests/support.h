// Helpers shared by the tests: building host arrays, reading results, loading the module.
#pragma once

#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/mexhost.h"

namespace testing_support {

inline std::string modulePath() {
  return SINUSFIT_MODULE_PATH;
}

// Owns the arrays a test makes, so that every test leaves the runtime as it found it.
struct Arrays {
  std::vector<ArrayHandle> owned;
  Arrays() = default;
  Arrays(const Arrays&) = delete;
  Arrays& operator=(const Arrays&) = delete;
  ~Arrays() { clear(); }
  void clear() {
    for (ArrayHandle h : owned) mexhost::destroyArray(h);
    owned.clear();
  }
  ArrayHandle keep(ArrayHandle h) {
    owned.push_back(h);
    return h;
  }
  ArrayHandle real(std::size_t rows, std::size_t cols, const std::vector<double>& re) {
    return keep(mexhost::makeReal(rows, cols, re.data()));
  }
  ArrayHandle row(const std::vector<double>& re) { return real(1, re.size(), re); }
  ArrayHandle scalar(double v) { return real(1, 1, {v}); }
  ArrayHandle complex(std::size_t rows, std::size_t cols,
                      const std::vector<std::complex<double>>& z) {
    std::vector<double> re, im;
    for (auto c : z) {
      re.push_back(c.real());
      im.push_back(c.imag());
    }
    return keep(mexhost::makeComplex(rows, cols, re.data(), im.data()));
  }
  void adopt(const mexhost::CallResult& r) {
    for (ArrayHandle h : r.outputs) owned.push_back(h);
  }
};

inline double scalarOf(ArrayHandle h) {
  mexhost::ArrayView v = mexhost::view(h);
  EXPECT_EQ(v.classId, ClassDouble);
  EXPECT_EQ(v.rows * v.cols, 1u);
  return v.re ? v.re[0] : 0.0;
}

inline std::vector<double> realsOf(ArrayHandle h) {
  mexhost::ArrayView v = mexhost::view(h);
  return std::vector<double>(v.re, v.re + v.rows * v.cols);
}

inline std::vector<std::string> warningTexts(const mexhost::CallResult& r) {
  std::vector<std::string> texts;
  for (const auto& w : r.warnings) texts.push_back(w.message);
  return texts;
}

// Loads the module for each test, calls one of its functions, and checks at the end that the
// calls left no array alive beyond what the test itself still holds.
class ModuleTest : public ::testing::Test {
 protected:
  explicit ModuleTest(std::string function) : function_(std::move(function)) {}
  void SetUp() override {
    module = mexhost::Module::load(modulePath());
    baseline = mexhost::liveArrays();
  }
  void TearDown() override {
    arrays.clear();
    EXPECT_EQ(mexhost::liveArrays(), baseline) << "a call left arrays behind";
  }
  mexhost::CallResult call(int nargout, std::vector<ArrayHandle> in) {
    auto r = module->call(function_, nargout, in);
    arrays.adopt(r);
    if (r.ok()) {
      EXPECT_EQ(r.reclaimed, 0u) << "the module left arrays for the host to reclaim";
    }
    return r;
  }
  std::unique_ptr<mexhost::Module> module;
  Arrays arrays;
  std::size_t baseline = 0;

 private:
  std::string function_;
};

}  // namespace testing_support
