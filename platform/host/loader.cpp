// The host: opening a module, checking its records, its lifecycle, and calls.
#include <algorithm>
#include <cctype>
#include <new>
#include <optional>
#include <string_view>

#include "frame/records.h"
#include "platform/arrays/runtime.h"
#include "platform/host/dynlib.h"
#include "platform/host/modulefile.h"
#include "platform/host/mexhost.h"

namespace mexhost {
namespace {

constexpr int32_t maxFunctions = 4096;
constexpr int32_t maxArguments = 1024;
constexpr std::size_t maxNameLength = 63;

using Segment = dynlib::Range;

// Runs a module's code (its entry point, a hook, a gateway) and says what it raised, if
// anything: the runtime's errors with their category, running out of memory as "outOfMemory",
// any other exception as the module's error with its text (`unknown` for one that is not a
// std::exception). Copying the text may itself run out of memory; the short texts that replace
// it then need no allocation.
template <typename F>
std::optional<Diagnostic> runModuleCode(F&& code, const char* unknown) noexcept {
  auto fault = [](std::string_view id, std::string_view message) noexcept {
    try {
      return Diagnostic{std::string(id), std::string(message)};
    } catch (const std::bad_alloc&) {
      return Diagnostic{arrays::id::outOfMemory, "out of memory"};
    }
  };
  try {
    code();
    return std::nullopt;
  } catch (const arrays::Error& e) {
    return fault(e.id(), e.message());
  } catch (const std::bad_alloc&) {
    return fault(arrays::id::outOfMemory, "out of memory");
  } catch (const std::exception& e) {
    return fault(arrays::id::moduleError, e.what());
  } catch (...) {
    return fault(arrays::id::moduleError, unknown);
  }
}

// The few values of one call in place, more from the heap (which may run out).
template <typename T>
class CallValues {
 public:
  void assign(std::size_t count, T value) {
    resize(count);
    std::fill(data_, data_ + count, value);
  }
  // Room for `count` values, left as they are: the caller writes each one.
  void resize(std::size_t count) {
    if (count > inPlace) {
      heap_ = std::make_unique<T[]>(count);
      data_ = heap_.get();
    }
    size_ = count;
  }
  T* data() { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t k) { return data_[k]; }

 private:
  static constexpr std::size_t inPlace = 16;
  T local_[inPlace];
  std::unique_ptr<T[]> heap_;
  T* data_ = local_;
  std::size_t size_ = 0;
};

}  // namespace

struct Module::State {
  std::string path;
  void* library = nullptr;
  std::vector<Segment> segments;
  std::vector<FunctionInfo> functions;
  std::vector<Gateway> gateways;
  std::vector<InitTermEntry> hooks;
  std::vector<ArrayHandle> constants;  // what the initialisers made
  bool initialized = false;
  bool terminated = false;

  [[noreturn]] void fail(const std::string& fault) const {
    throw LoadError("module '" + path + "': " + fault);
  }

  // True when [p, p + size) lies in one of the module's own loaded segments.
  bool inside(const void* p, std::size_t size, bool executable = false) const {
    auto a = reinterpret_cast<uintptr_t>(p);
    return std::any_of(segments.begin(), segments.end(), [&](const Segment& s) {
      return a >= s.begin && a <= s.end && size <= s.end - a && (!executable || s.executable);
    });
  }

  // Records the host reads in place must sit at their type's alignment.
  template <typename T>
  static bool aligned(const T* p) {
    return reinterpret_cast<uintptr_t>(p) % alignof(T) == 0;
  }

  std::string readName(const char* text, int32_t row) const {
    std::string where = "function table row " + std::to_string(row) + ": ";
    if (!text || !inside(text, 1)) fail(where + "the name is not an address inside the module");
    std::string n;
    for (std::size_t i = 0;; ++i) {
      if (!inside(text + i, 1) || i > maxNameLength) {
        fail(where + "the name is not zero-terminated within " + std::to_string(maxNameLength) +
             " characters");
      }
      if (text[i] == '\0') break;
      n += text[i];
    }
    bool valid = !n.empty() && std::isalpha(static_cast<unsigned char>(n[0]));
    for (char c : n) valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    if (!valid) fail(where + "the name '" + n + "' is not a valid function name");
    return n;
  }

  void readRecords(const LibraryInfo* info) {
    if (!info) fail("mexLibrary returned a null address");
    if (!inside(info, sizeof *info)) fail("the LibraryInfo record is not inside the module");
    if (!aligned(info)) fail("the LibraryInfo record is not aligned");
    if (info->version != 1) {
      fail("LibraryInfo version is " + std::to_string(info->version) + ", expected 1");
    }
    if (info->functionCount < 1 || info->functionCount > maxFunctions) {
      fail("the function count " + std::to_string(info->functionCount) + " is outside 1 to " +
           std::to_string(maxFunctions));
    }
    if (info->initTermCount < 0 || info->initTermCount > maxFunctions) {
      fail("the init/term count " + std::to_string(info->initTermCount) + " is outside 0 to " +
           std::to_string(maxFunctions));
    }
    auto count = static_cast<std::size_t>(info->functionCount);
    if (!info->functions || !inside(info->functions, count * sizeof(FunctionEntry))) {
      fail("the function table is not inside the module");
    }
    if (!aligned(info->functions)) fail("the function table is not aligned");
    for (int32_t row = 0; row < info->functionCount; ++row) {
      const FunctionEntry& e = info->functions[row];
      std::string n = readName(e.name, row);
      std::string where = "function '" + n + "': ";
      if (!e.gateway || !inside(reinterpret_cast<const void*>(e.gateway), 1, true)) {
        fail(where + "the gateway is not code inside the module");
      }
      if (e.maxInputs < 0 || e.maxInputs > maxArguments || e.maxOutputs < 0 ||
          e.maxOutputs > maxArguments) {
        fail(where + "declared counts " + std::to_string(e.maxInputs) + " inputs, " +
             std::to_string(e.maxOutputs) + " outputs are outside 0 to " +
             std::to_string(maxArguments));
      }
      if (!e.localFunctions || !inside(e.localFunctions, sizeof(LocalFunctionTable))) {
        fail(where + "the local function table is not inside the module");
      }
      for (const FunctionInfo& f : functions) {
        if (f.name == n) fail("the function table lists '" + n + "' twice");
      }
      functions.push_back({n, e.maxInputs, e.maxOutputs});
      gateways.push_back(e.gateway);
    }
    auto hookCount = static_cast<std::size_t>(info->initTermCount);
    if (hookCount &&
        (!info->initTerms || !inside(info->initTerms, hookCount * sizeof(InitTermEntry)))) {
      fail("the init/term table is not inside the module");
    }
    if (hookCount && !aligned(info->initTerms)) fail("the init/term table is not aligned");
    for (std::size_t i = 0; i < hookCount; ++i) {
      const InitTermEntry& h = info->initTerms[i];
      auto code = [&](ModuleHook f) {
        return f && inside(reinterpret_cast<const void*>(f), 1, true);
      };
      if (!code(h.init) || !code(h.term)) {
        fail("init/term table row " + std::to_string(i) + ": not code inside the module");
      }
      hooks.push_back(h);
    }
  }

  // Runs the terminators of the first `count` rows in the reverse of table order, then
  // destroys what the initialisers made that the terminators left. Returns the first error.
  std::optional<std::string> runTerminators(std::size_t count) {
    std::optional<std::string> first;
    for (std::size_t i = count; i-- > 0;) {
      auto why = runHook(hooks[i].term, false);
      if (why && !first)
        first = "terminator " + std::to_string(i + 1) + " raised an error: " + *why;
    }
    std::size_t left = 0;
    for (ArrayHandle h : constants) {
      if (arrays::isLive(h)) {
        arrays::destroy(h, "terminate");
        ++left;
      }
    }
    constants.clear();
    if (left) {
      arrays::warn(arrays::id::leftoverArrays,
                   "module '" + path + "': its terminators left " + std::to_string(left) +
                       " of the arrays its initialisers made; the host destroyed them");
    }
    initialized = false;
    terminated = true;
    return first;
  }

  // Terminates the module if it is initialised and closes it; the terminators' errors have
  // nowhere to go from here.
  void unload();

  // Runs one hook at a call boundary; on an error, reclaims what it made and says why. What an
  // initialiser makes (the module's constants) stays, and is noted in `constants`; what a
  // terminator makes is reclaimed.
  std::optional<std::string> runHook(ModuleHook hook, bool initialiser) {
    arrays::CallMark mark = arrays::beginCall();
    std::optional<Diagnostic> fault = runModuleCode(
        [&] {
          hook();
          if (!initialiser) return;
          arrays::restoreCallState(mark);
          for (ArrayHandle h : arrays::liveSince(mark)) constants.push_back(h);
        },
        "an unknown exception");
    if (!initialiser || fault) arrays::endCall(mark, {});
    if (fault) return std::move(fault->message);
    return std::nullopt;
  }
};

namespace {

// The host's own state: the libraries its Modules hold and the unloads that wait for a call to
// return. Every host entry point holds the runtime's lock (an arrays::Guard), which guards all
// of it; it is process-wide, as the runtime's state is.
struct Host {
  // Guarded by the runtime's lock. Each library is held by one Module at a time; the last one
  // closed shuts the runtime down first.
  std::vector<void*> openLibraries;
  // Guarded by the runtime's lock. Modules destroyed from inside a call, by a gateway that
  // re-entered the host: their code may still be running, so they are terminated and closed
  // once the outermost call has returned.
  std::vector<std::unique_ptr<Module::State>> pendingUnloads;
};
Host host;

void unloadPending() {
  while (!host.pendingUnloads.empty()) {
    std::unique_ptr<Module::State> state = std::move(host.pendingUnloads.back());
    host.pendingUnloads.pop_back();
    state->unload();
  }
}

}  // namespace

// When it is the last module open, the runtime is shut down before the module (and with it the
// runtime's arithmetic library) is closed.
void Module::State::unload() {
  if (initialized) runTerminators(hooks.size());
  std::erase(host.openLibraries, library);
  if (host.openLibraries.empty()) arrays::shutdown();
  dynlib::close(library);
}

Module::Module(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<Module> Module::load(const std::string& path, LoadOptions options) try {
  arrays::Guard guard;
  auto state = std::make_unique<State>();
  state->path = path;
  // The system loader trusts the file's headers; a file cut short would be mapped past its end.
  if (auto fault = modulefile::checkFile(path)) state->fail("cannot be loaded: " + *fault);
  std::string why;
  state->library = dynlib::open(path, options.deepBind, why);
  if (!state->library) state->fail("cannot be loaded: " + why);
  if (std::find(host.openLibraries.begin(), host.openLibraries.end(), state->library) !=
      host.openLibraries.end()) {
    dynlib::close(state->library);
    state->fail("it is already loaded by this host (unload it first)");
  }
  // From here on a refusal leaves the runtime as it found it: what mexLibrary made is reclaimed
  // and what it bound is put back (its mclMexLibraryInit binds libmatlb's evaluator and
  // call-boundary hook into libmx) before the library is closed, since closing it may unload
  // libmatlb too.
  struct Refusal {
    State* state;
    arrays::Binding binding;
    std::optional<arrays::CallMark> mark;
    ~Refusal() {
      if (!state) return;
      if (mark) arrays::endCall(*mark, {});
      arrays::restoreBinding(binding);
      dynlib::close(state->library);
    }
  } refusal{state.get(), arrays::binding(), std::nullopt};

  state->segments = dynlib::ranges(state->library);
  if (state->segments.empty()) state->fail("its loaded segments cannot be found");

  using Entry = const LibraryInfo* (*)();
  auto entry = reinterpret_cast<Entry>(dynlib::symbol(state->library, "mexLibrary"));
  if (!entry) state->fail("it does not export mexLibrary");
  const LibraryInfo* info = nullptr;
  refusal.mark = arrays::beginCall();
  std::optional<Diagnostic> fault = runModuleCode([&] { info = entry(); }, "an unknown exception");
  arrays::restoreCallState(*refusal.mark);
  if (fault && fault->id == arrays::id::outOfMemory) throw std::bad_alloc();
  if (fault) state->fail("mexLibrary raised an error: " + fault->message);
  state->readRecords(info);
  // Made before the library counts as open: if there is no memory for it, the library closes.
  std::unique_ptr<Module> module(new Module(std::move(state)));
  refusal.state = nullptr;
  host.openLibraries.push_back(module->state_->library);  // if this fails, the module unloads

  if (options.initialize) module->initialize();
  return module;
} catch (const std::bad_alloc&) {
  throw LoadError("module '" + path + "': out of memory");
}

Module::~Module() {
  arrays::Guard guard;
  if (arrays::inCall()) {
    host.pendingUnloads.push_back(std::move(state_));
    return;
  }
  state_->unload();
}

const std::string& Module::path() const {
  return state_->path;
}
const std::vector<FunctionInfo>& Module::functions() const {
  return state_->functions;
}

const FunctionInfo* Module::find(std::string_view name) const {
  for (const FunctionInfo& f : state_->functions) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool Module::initialized() const {
  arrays::Guard guard;
  return state_->initialized;
}

void Module::initialize() {
  arrays::Guard guard;
  if (arrays::inCall()) throw UsageError("initialisers cannot run inside a call");
  if (state_->initialized) {
    throw UsageError("module '" + state_->path + "': the initialisers already ran");
  }
  for (std::size_t i = 0; i < state_->hooks.size(); ++i) {
    if (auto why = state_->runHook(state_->hooks[i].init, true)) {
      std::string fault = "initialiser " + std::to_string(i + 1) + " raised an error: " + *why;
      state_->runTerminators(i);
      state_->terminated = false;
      throw LoadError("module '" + state_->path + "': " + fault);
    }
  }
  state_->initialized = true;
  state_->terminated = false;
}

void Module::terminate() {
  arrays::Guard guard;
  if (arrays::inCall()) throw UsageError("terminators cannot run inside a call");
  if (!state_->initialized) {
    throw UsageError("module '" + state_->path + "': the initialisers have not run");
  }
  if (auto first = state_->runTerminators(state_->hooks.size())) {
    throw UsageError("module '" + state_->path + "': " + *first);
  }
}

CallResult Module::call(std::string_view name, int32_t nargout,
                        std::span<const ArrayHandle> inputs) {
  arrays::Guard guard;
  const State& s = *state_;
  const FunctionInfo* f = find(name);
  if (!f) {
    std::string names;
    for (const FunctionInfo& g : s.functions) names += (names.empty() ? "" : ", ") + g.name;
    throw UsageError("module '" + s.path + "' has no function '" + std::string(name) +
                     "'; it has: " + names);
  }
  if (nargout < 0) throw UsageError("the requested output count must not be negative");
  if (nargout > maxArguments) {
    throw UsageError("the requested output count " + std::to_string(nargout) + " is more than " +
                     std::to_string(maxArguments));
  }
  std::vector<ArrayHandle> outputs;
  try {
    outputs.assign(std::max<int32_t>(nargout, 1), nullptr);
  } catch (const std::bad_alloc&) {
    CallResult result;
    result.error = Diagnostic{arrays::id::outOfMemory, "out of memory"};
    return result;
  }
  CallResult result = call(*f, nargout, inputs, outputs);
  if (result.ok()) result.outputs = std::move(outputs);
  return result;
}

CallResult Module::call(const FunctionInfo& function, int32_t nargout,
                        std::span<const ArrayHandle> inputs, std::span<ArrayHandle> outputs) {
  arrays::Guard guard;
  const State& s = *state_;
  // One of this module's own entries, by address: no names compared.
  auto first = reinterpret_cast<std::uintptr_t>(s.functions.data());
  auto at = reinterpret_cast<std::uintptr_t>(&function);
  if (at < first || at - first >= s.functions.size() * sizeof(FunctionInfo) ||
      (at - first) % sizeof(FunctionInfo) != 0) {
    throw UsageError("module '" + s.path + "': the function given is not one of its own");
  }
  std::size_t index = (at - first) / sizeof(FunctionInfo);
  const FunctionInfo* it = &s.functions[index];
  if (nargout < 0) throw UsageError("the requested output count must not be negative");
  if (nargout > maxArguments) {  // the host would make a slot for each one
    throw UsageError("the requested output count " + std::to_string(nargout) + " is more than " +
                     std::to_string(maxArguments));
  }
  if (arrays::inCall()) throw UsageError("calls into a module must not overlap");
  if (!s.initialized) {
    throw UsageError("module '" + s.path + "': " +
                     (s.terminated ? "its terminators have run" : "its initialisers have not run"));
  }
  if (inputs.size() > static_cast<std::size_t>(maxArguments)) {
    throw UsageError("the input count " + std::to_string(inputs.size()) + " is more than " +
                     std::to_string(maxArguments));
  }

  std::size_t delivered = std::max<std::size_t>(static_cast<std::size_t>(nargout), 1);
  if (outputs.size() < delivered) {
    throw UsageError("room for " + std::to_string(outputs.size()) + " outputs, " +
                     std::to_string(delivered) + " requested");
  }

  CallResult result;
  Gateway gateway = s.gateways[index];
  CallValues<ArrayHandle> slots, in;
  CallValues<bool> inputLive;
  try {
    slots.assign(std::max<std::size_t>(delivered, static_cast<std::size_t>(it->maxOutputs)),
                 nullptr);
    in.resize(inputs.size());
    std::copy(inputs.begin(), inputs.end(), in.begin());
    inputLive.resize(in.size());
  } catch (const std::bad_alloc&) {
    result.error = Diagnostic{arrays::id::outOfMemory, "out of memory"};
    return result;
  }
  for (std::size_t k = 0; k < in.size(); ++k) inputLive[k] = arrays::isLive(in[k]);
  struct Collector final : arrays::WarningSink {
    CallResult& result;
    explicit Collector(CallResult& r) : result(r) {}
    void warning(std::string_view id, std::string_view message) override {
      result.warnings.push_back({std::string(id), std::string(message)});
    }
  } collector(result);
  guard.enterCall(&collector);
  arrays::CallMark mark = arrays::beginCall();
  std::optional<Diagnostic> fault = runModuleCode(
      [&] {
        gateway(nargout, slots.data(), static_cast<int32_t>(in.size()), in.data());
        for (std::size_t k = 0; k < inputs.size(); ++k) {
          if (inputLive[k] && !arrays::isLive(inputs[k])) {
            arrays::raise(arrays::id::invalidHandle, "the gateway destroyed input " +
                                                         std::to_string(k + 1) +
                                                         ", which belongs to the caller");
          }
        }
        ArrayHandle uninitialized = arrays::uninitialized();  // shared: any output may be it
        for (std::size_t k = 0; k < delivered; ++k) {
          ArrayHandle h = slots[k];
          if (!h) {
            outputs[k] = h;
            continue;
          }
          arrays::handles::Slot* slot = arrays::handles::find(h);  // each output looked up once
          if (!slot ||
              (h != uninitialized && std::count(slots.begin(), slots.begin() + k, h) > 0)) {
            arrays::raise(
                arrays::id::invalidHandle,
                "the gateway delivered an invalid array as output " + std::to_string(k + 1));
          }
          if (h != uninitialized && slot->serial < mark.serial) {
            // Not made by this call (an input, or a constant of the module): the caller gets a
            // copy of its own, sharing the storage, so that destroying it takes nothing away.
            h = arrays::adopt(arrays::Array(slot->array), arrays::Lifetime::Owned);
            slot = arrays::handles::find(h);
          }
          // Delivered values are computed.
          if (slot->array.deferred) arrays::materialize(slot->array);
          outputs[k] = h;
        }
      },
      "the module raised an unknown exception");
  if (fault) result.error = std::move(fault);
  if (result.error) std::fill(outputs.begin(), outputs.begin() + delivered, nullptr);
  result.reclaimed = arrays::endCall(mark, outputs.first(delivered));
  guard.leaveCall();
  unloadPending();
  return result;
}

}  // namespace mexhost
