// sinusfit and angle through the host, fused and eager, against hand-fused vectorised loops.
//
//   sinusfit_bench [Google Benchmark options]   the timings
//   sinusfit_bench --report [--signal PATH]     peak memory, accuracy and repeatability at
//                                               N = 1e7 as "key value" lines; PATH gets the
//                                               signal (target then support, raw doubles)
//   sinusfit_bench --calls K [angle | N [alone]]
//                                               K calls of sinusfit at N = 8 (or N, or of angle
//                                               on a scalar) and nothing else, for counting the
//                                               instructions of one call under callgrind; alone:
//                                               without long reductions computed ahead
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "bench/reference.h"
#include "platform/arrays/kernels.h"
#include "platform/arrays/testing.h"
#include "platform/arrays/workers.h"
#include "platform/host/mexhost.h"

namespace {

constexpr std::size_t reportLength = 10'000'000;

// Whole periods of two components: the fit finds A = 1.5, phi = 0.6, and the period test
// passes. The support is 0, 1, ..., n-1.
struct Signal {
  std::vector<double> target, support;
  double frq = 0;
};

Signal signal(std::size_t n) {
  Signal s;
  s.frq = 2 * std::numbers::pi * 7 / static_cast<double>(n);
  s.target.resize(n);
  s.support.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    double x = static_cast<double>(k);
    s.support[k] = x;
    s.target[k] = 1.5 * std::cos(s.frq * x + 0.6) + 0.25 * std::cos(3 * s.frq * x);
  }
  return s;
}

// Loaded on first use and unloaded at the end of main (not by a static destructor, which must
// not stop the runtime's threads).
std::unique_ptr<mexhost::Module> loaded;

mexhost::Module& module() {
  if (!loaded) loaded = mexhost::Module::load(SINUSFIT_MODULE_PATH);
  return *loaded;
}

void useEvaluation(arrays::Evaluation mode) {
  arrays::Guard guard;
  arrays::setEvaluation(mode);
}

struct Inputs {
  std::vector<ArrayHandle> handles;
  explicit Inputs(const Signal& s) {
    std::size_t n = s.target.size();
    handles = {mexhost::makeReal(1, n, s.target.data()), mexhost::makeReal(1, n, s.support.data()),
               mexhost::makeReal(1, 1, &s.frq)};
  }
  ~Inputs() {
    for (ArrayHandle h : handles) mexhost::destroyArray(h);
  }
};

struct Result {
  double A = NAN, phi = NAN;
};

// A host's call as a host makes many: the function looked up once, the outputs read and
// destroyed under the call's own hold of the runtime's lock, no allocation.
const mexhost::FunctionInfo& function(const char* name) {
  return *module().find(name);
}

Result fit(const Inputs& in) {
  static const mexhost::FunctionInfo& sinusfit = function("sinusfit");
  ArrayHandle outputs[2] = {};
  Result out;
  mexhost::Session session;
  mexhost::CallResult r = session.call(module(), sinusfit, 2, in.handles, outputs);
  if (!r.ok()) {
    std::fprintf(stderr, "sinusfit: %s\n", r.error->message.c_str());
    std::exit(1);
  }
  out.A = session.view(outputs[0]).re[0];
  out.phi = session.view(outputs[1]).re[0];
  session.destroyArrays(outputs);
  return out;
}

// angle's one output, viewed; it is destroyed at once (a view is enough to keep it computed).
const double* angleOf(std::span<const ArrayHandle> in) {
  static const mexhost::FunctionInfo& angle = function("angle");
  ArrayHandle outputs[1] = {};
  mexhost::Session session;
  mexhost::CallResult r = session.call(module(), angle, 1, in, outputs);
  const double* re = r.ok() ? session.view(outputs[0]).re : nullptr;
  session.destroyArrays(outputs);
  return re;
}

int defaultThreads() {
  static int count = mexhost::threads();  // before any benchmark changes it
  return count;
}

// The runtime's settings for one benchmark, put back after it. threads 0: the default count;
// splitFrom: where work is split over the threads (0: the runtime's own threshold); ahead:
// whether long reductions are computed ahead of their turn.
struct Settings {
  Settings(arrays::Evaluation mode, int threads, std::size_t splitFrom = 0, bool ahead = true) {
    defaultThreads();
    arrays::Guard guard;
    arrays::setEvaluation(mode);
    arrays::setThreadCount(threads ? threads : defaultThreads());
    if (splitFrom) arrays::testing::setParallelFrom(splitFrom);
    arrays::testing::setReductionsAhead(ahead);
  }
  ~Settings() {
    arrays::Guard guard;
    arrays::setEvaluation(arrays::Evaluation::Fused);
    arrays::setThreadCount(defaultThreads());
    arrays::testing::setParallelFrom(arrays::Settings{}.parallelFrom);
    arrays::testing::setReductionsAhead(true);
  }
};

void sinusfit(benchmark::State& state, arrays::Evaluation mode, int threads, std::size_t splitFrom,
              bool ahead = true) {
  auto n = static_cast<std::size_t>(state.range(0));
  Signal s = signal(n);
  Inputs in(s);
  Settings settings(mode, threads, splitFrom, ahead);
  for (auto _ : state) benchmark::DoNotOptimize(fit(in));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The same samples at another frequency each call (a scan), where the product's sum asked by
// the last call is never asked again.
void sinusfitScan(benchmark::State& state, bool ahead) {
  auto n = static_cast<std::size_t>(state.range(0));
  Signal s = signal(n);
  Inputs in(s);
  Settings settings(arrays::Evaluation::Fused, 1, 0, ahead);
  std::vector<ArrayHandle> frqs;
  for (int k = 0; k < 2; ++k) {
    double f = s.frq * (1 + 0.01 * k);
    frqs.push_back(mexhost::makeReal(1, 1, &f));
  }
  std::vector<ArrayHandle> handles = in.handles;
  std::size_t call = 0;
  for (auto _ : state) {
    handles[2] = frqs[call++ % frqs.size()];
    mexhost::CallResult r = module().call("sinusfit", 2, handles);
    benchmark::DoNotOptimize(r.ok());
    for (ArrayHandle h : r.outputs) mexhost::destroyArray(h);
  }
  for (ArrayHandle h : frqs) mexhost::destroyArray(h);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The least a call can take at the default thread count: every thread reading its part of the
// target and the support (16 bytes a sample) once, through the runtime's own worker pool.
struct ReadJob {
  const double* a;
  const double* b;
  std::size_t n, chunk;
  std::vector<double> sums;
};

void readChunk(void* context, int, std::size_t chunk) {
  auto& job = *static_cast<ReadJob*>(context);
  std::size_t begin = chunk * job.chunk, end = std::min(begin + job.chunk, job.n);
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::size_t k = begin;
  for (; k + 4 <= end; k += 4) {
    s0 += job.a[k] + job.b[k];
    s1 += job.a[k + 1] + job.b[k + 1];
    s2 += job.a[k + 2] + job.b[k + 2];
    s3 += job.a[k + 3] + job.b[k + 3];
  }
  for (; k < end; ++k) s0 += job.a[k] + job.b[k];
  job.sums[chunk] = s0 + s1 + s2 + s3;
}

void readFloor(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  Signal s = signal(n);
  int threads = defaultThreads();
  ReadJob job{s.target.data(), s.support.data(), n, 65536, {}};
  std::size_t chunks = (n + job.chunk - 1) / job.chunk;
  job.sums.resize(chunks);
  arrays::Guard guard;  // the pool is the runtime's
  for (auto _ : state) {
    arrays::workers::run(chunks, threads, &readChunk, &job);
    benchmark::DoNotOptimize(job.sums.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void fusedLoop(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  Signal s = signal(n);
  for (auto _ : state) {
    reference::Fit f = reference::fit(s.target.data(), s.support.data(), s.frq, n);
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

struct ComplexSignal {
  std::vector<double> re, im;
};

ComplexSignal complexSignal(std::size_t n) {
  ComplexSignal z{std::vector<double>(n), std::vector<double>(n)};
  for (std::size_t k = 0; k < n; ++k) {
    z.re[k] = std::cos(0.001 * k) * (1 + 0.5 * std::sin(0.37 * k));
    z.im[k] = std::sin(0.001 * k) * (1 + 0.5 * std::cos(0.23 * k));
  }
  return z;
}

void angle(benchmark::State& state, int threads) {
  auto n = static_cast<std::size_t>(state.range(0));
  Settings settings(arrays::Evaluation::Fused, threads);
  ComplexSignal z = complexSignal(n);
  ArrayHandle h = mexhost::makeComplex(1, n, z.re.data(), z.im.data());
  std::vector<ArrayHandle> in = {h};
  for (auto _ : state) {
    benchmark::DoNotOptimize(angleOf(in));
  }
  mexhost::destroyArray(h);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void atan2Loop(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  ComplexSignal z = complexSignal(n);
  std::vector<double> out(n);
  for (auto _ : state) {
    reference::atan2(z.im.data(), z.re.data(), out.data(), n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// One run of the worker pool with a chunk a thread that does nothing, at the default count:
// what waking the workers and waiting for them costs when they are still spinning from the run
// before ("backToBack") and when they have gone to sleep (a pause of 2 ms between runs, not
// timed).
void nothing(void*, int, std::size_t) {}

void poolRun(benchmark::State& state, bool asleep) {
  int threads = defaultThreads();
  arrays::Guard guard;  // the pool is the runtime's
  arrays::workers::run(static_cast<std::size_t>(threads), threads, &nothing, nullptr);
  for (auto _ : state) {
    if (asleep) {
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      state.ResumeTiming();
    }
    arrays::workers::run(static_cast<std::size_t>(threads), threads, &nothing, nullptr);
  }
}
BENCHMARK_CAPTURE(poolRun, backToBack, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(poolRun, asleep, true)->Unit(benchmark::kMicrosecond)->Iterations(200);

// 8 samples: the fixed cost of a call. "fused" runs at the default thread count, "single" on one
// thread; "split" splits every reduction over the default count, to find where threads pay.
void lengths(benchmark::internal::Benchmark* b) {
  for (long n : {8L, 1000L, 10'000L, 100'000L, 200'000L, 500'000L, 1'000'000L, 10'000'000L})
    b->Arg(n);
  b->Unit(benchmark::kMicrosecond);
}
BENCHMARK_CAPTURE(sinusfit, fused, arrays::Evaluation::Fused, 0, 0)->Apply(lengths);
BENCHMARK_CAPTURE(sinusfit, single, arrays::Evaluation::Fused, 1, 0)->Apply(lengths);
BENCHMARK_CAPTURE(sinusfit, eager, arrays::Evaluation::Eager, 1, 0)->Apply(lengths);
BENCHMARK_CAPTURE(sinusfit, split, arrays::Evaluation::Fused, 0, 1)
    ->Arg(10'000)
    ->Arg(16'384)
    ->Arg(20'000)
    ->Arg(30'000)
    ->Arg(50'000)
    ->Arg(100'000)
    ->Arg(200'000)
    ->Arg(500'000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(sinusfit, fusedAlone, arrays::Evaluation::Fused, 0, 0, false)
    ->Arg(1'000'000)
    ->Arg(10'000'000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(sinusfit, singleAlone, arrays::Evaluation::Fused, 1, 0, false)
    ->Arg(1'000'000)
    ->Arg(10'000'000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(sinusfitScan, single, true)
    ->Arg(1'000'000)
    ->Arg(10'000'000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(sinusfitScan, singleAlone, false)
    ->Arg(1'000'000)
    ->Arg(10'000'000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(fusedLoop)->Apply(lengths);
BENCHMARK(readFloor)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMicrosecond);
// A long signal at the default count against its read floor: about 3.2 GB, so bench/compare runs
// these only where the memory is free.
BENCHMARK_CAPTURE(sinusfit, fused, arrays::Evaluation::Fused, 0, 0)
    ->Name("longSignal/fused")
    ->Arg(100'000'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(readFloor)->Name("longSignal/readFloor")->Arg(100'000'000)->Unit(benchmark::kMillisecond);
// 1: a minimal call.
BENCHMARK_CAPTURE(angle, fused, 0)
    ->Arg(1)
    ->Arg(1'000'000)
    ->Arg(10'000'000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(angle, single, 1)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(atan2Loop)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMicrosecond);

// Peak resident memory since the last reset, in bytes.
long peakResident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) * 1024;
  }
  return -1;
}

void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::string bits(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%a", x);
  return text;
}

int report(const char* signalPath) {
  Signal s = signal(reportLength);
  std::size_t n = reportLength;
  if (signalPath) {
    std::ofstream out(signalPath, std::ios::binary);
    out.write(reinterpret_cast<const char*>(s.target.data()), n * sizeof(double));
    out.write(reinterpret_cast<const char*>(s.support.data()), n * sizeof(double));
  }
  std::printf("length %zu\nfrq %.17g\ninstruction_set %s\nkernels %s\n", n, s.frq,
              reference::instructionSet(), arrays::kernels::instructionSet());

  // The reference: the chain's own phase (the double product support*frq), everything else in
  // long double.
  long double re = 0, im = 0;
  for (std::size_t k = 0; k < n; ++k) {
    long double x = s.support[k] * s.frq;
    re += s.target[k] * std::cos(x);
    im -= s.target[k] * std::sin(x);
  }
  long double refA = 2 * std::hypot(re, im) / n, refPhi = std::atan2(im, re);
  std::printf("reference_A %.21Lg\nreference_phi %.21Lg\n", refA, refPhi);
  auto accuracy = [&](const char* name, Result r) {
    std::printf("%s_A %.17g\n%s_phi %.17g\n", name, r.A, name, r.phi);
    std::printf("%s_A_relative_error %.3Lg\n%s_phi_error %.3Lg\n", name,
                std::fabs(r.A - refA) / refA, name, std::fabs(r.phi - refPhi));
  };

  Inputs in(s);
  {
    Signal small = signal(1000);  // code and block buffers in place before measuring
    Inputs warm(small);
    fit(warm);
  }
  std::vector<std::string> runs;
  for (auto mode : {arrays::Evaluation::Fused, arrays::Evaluation::Eager}) {
    useEvaluation(mode);
    const char* name = mode == arrays::Evaluation::Fused ? "fused" : "eager";
    resetPeak();
    long before = peakResident();
    Result r = fit(in);
    long after = peakResident();
    std::printf("%s_peak_added_mib %.3f\n", name, (after - before) / 1048576.0);
    accuracy(name, r);
    runs.push_back(bits(r.A) + " " + bits(r.phi));
    if (mode == arrays::Evaluation::Fused) {
      for (int again = 0; again < 2; ++again) {
        Result q = fit(in);
        runs.push_back(bits(q.A) + " " + bits(q.phi));
      }
    }
  }
  useEvaluation(arrays::Evaluation::Fused);
  // The same call on 1, 2, 3 and 8 threads and at the default count.
  bool sameOnEveryCount = true;
  for (int threads : {1, 2, 3, 8, defaultThreads()}) {
    Settings settings(arrays::Evaluation::Fused, threads);
    Result q = fit(in);
    sameOnEveryCount = sameOnEveryCount && bits(q.A) + " " + bits(q.phi) == runs[0];
  }
  std::printf("threads %d\nthreads_identical %s\n", defaultThreads(),
              sameOnEveryCount ? "yes" : "no");
  bool repeatable = runs[1] == runs[0] && runs[2] == runs[0];
  std::printf("fused_repeatable %s\nfused_equals_eager %s\n", repeatable ? "yes" : "no",
              runs[3] == runs[0] ? "yes" : "no");
  reference::Fit f = reference::fit(s.target.data(), s.support.data(), s.frq, n);
  accuracy("loop", Result{f.A, f.phi});
  return 0;
}

}  // namespace

int calls(long count, bool ofAngle, std::size_t n, bool alone) {
  if (alone) {
    arrays::Guard guard;
    arrays::testing::setReductionsAhead(false);
  }
  Signal s = signal(n);
  Inputs in(s);
  double x = 0.5;
  std::vector<ArrayHandle> scalar = {mexhost::makeReal(1, 1, &x)};
  for (long k = 0; k < count; ++k) {
    if (ofAngle) {
      benchmark::DoNotOptimize(angleOf(scalar));
    } else {
      benchmark::DoNotOptimize(fit(in));
    }
  }
  mexhost::destroyArray(scalar[0]);
  return 0;
}

int run(int argc, char** argv);

int main(int argc, char** argv) {
  int status = run(argc, argv);
  loaded.reset();
  return status;
}

int run(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--calls") == 0) {
    bool ofAngle = argc >= 4 && std::strcmp(argv[3], "angle") == 0;
    long n = argc >= 4 && !ofAngle ? std::atol(argv[3]) : 8;
    if (n < 1) {
      std::fprintf(stderr, "sinusfit_bench: --calls K [angle | N]: N must be a positive count\n");
      return 2;
    }
    bool alone = argc >= 5 && std::strcmp(argv[4], "alone") == 0;
    return calls(std::atol(argv[2]), ofAngle, static_cast<std::size_t>(n), alone);
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--report") == 0) {
      const char* path = nullptr;
      for (int j = 1; j + 1 < argc; ++j) {
        if (std::strcmp(argv[j], "--signal") == 0) path = argv[j + 1];
      }
      return report(path);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
