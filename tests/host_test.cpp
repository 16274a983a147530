// The host loader: records, lifecycle, refusals and reclaiming after errors.
#include <cstring>

#include "frame/records.h"
#include "platform/host/dynlib.h"
#include "runtime/libmatlb.h"
#include "tests/support.h"

using namespace testing_support;

namespace {

TEST(HostTest, ListsTheFunctionTableInOrder) {
  auto module = mexhost::Module::load(modulePath());
  const auto& f = module->functions();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].name, "sinusfit");
  EXPECT_EQ(f[0].maxInputs, 3);
  EXPECT_EQ(f[0].maxOutputs, 2);
  EXPECT_EQ(f[1].name, "angle");
  EXPECT_EQ(f[1].maxInputs, 1);
  EXPECT_EQ(f[1].maxOutputs, 1);
  EXPECT_EQ(module->find("nothing"), nullptr);
}

TEST(HostTest, RecordsAreStaticWithZeroedReservedWords) {
  std::string why;
  void* library = mexhost::dynlib::open(modulePath(), false, why);
  ASSERT_NE(library, nullptr) << why;
  auto entry =
      reinterpret_cast<const LibraryInfo* (*)()>(mexhost::dynlib::symbol(library, "mexLibrary"));
  ASSERT_NE(entry, nullptr);
  const LibraryInfo* info = entry();
  EXPECT_EQ(info, entry());
  EXPECT_EQ(info->version, 1);
  EXPECT_EQ(info->functionCount, 2);
  EXPECT_EQ(info->initTermCount, 2);
  for (uint32_t word : info->reserved) EXPECT_EQ(word, 0u);
  EXPECT_STREQ(info->functions[0].name, "sinusfit");
  EXPECT_STREQ(info->functions[1].name, "angle");
  for (int i = 0; i < 2; ++i) {
    const LocalFunctionTable* t = info->functions[i].localFunctions;
    EXPECT_EQ(t->functionCount, 0);
    EXPECT_EQ(t->functions, nullptr);
  }
  EXPECT_NE(info->functions[0].localFunctions, info->functions[1].localFunctions);
  EXPECT_NE(info->initTerms[0].init, info->initTerms[1].init);
  if (sizeof(void*) == 4) {  // the layout is all 32-bit words there
    uint32_t words[9];
    std::memcpy(words, info, sizeof words);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 2u);
    EXPECT_EQ(words[2], reinterpret_cast<uintptr_t>(info->functions));
    for (int k = 3; k < 7; ++k) EXPECT_EQ(words[k], 0u);
    EXPECT_EQ(words[7], 2u);
    EXPECT_EQ(words[8], reinterpret_cast<uintptr_t>(info->initTerms));
    const int32_t counts[2][2] = {{3, 2}, {1, 1}};
    for (int row = 0; row < 2; ++row) {
      uint32_t entry[5];
      std::memcpy(entry, &info->functions[row], sizeof entry);
      EXPECT_EQ(entry[0], reinterpret_cast<uintptr_t>(info->functions[row].name));
      EXPECT_EQ(entry[1], reinterpret_cast<uintptr_t>(info->functions[row].gateway));
      EXPECT_EQ(entry[2], static_cast<uint32_t>(counts[row][0]));
      EXPECT_EQ(entry[3], static_cast<uint32_t>(counts[row][1]));
      EXPECT_EQ(entry[4], reinterpret_cast<uintptr_t>(info->functions[row].localFunctions));
      unsigned char table[8];
      std::memcpy(table, info->functions[row].localFunctions, sizeof table);
      for (unsigned char byte : table) EXPECT_EQ(byte, 0);
      uint32_t hooks[2];
      std::memcpy(hooks, &info->initTerms[row], sizeof hooks);
      EXPECT_EQ(hooks[0], reinterpret_cast<uintptr_t>(info->initTerms[row].init));
      EXPECT_EQ(hooks[1], reinterpret_cast<uintptr_t>(info->initTerms[row].term));
    }
  }
  mexhost::dynlib::close(library);
}

TEST(HostTest, LifecycleMisuseIsRefused) {
  auto module = mexhost::Module::load(modulePath(), {.initialize = false});
  Arrays arrays;
  std::vector<ArrayHandle> in = {arrays.scalar(1)};
  EXPECT_THROW(module->call("angle", 1, in), mexhost::UsageError);  // before the initialisers
  EXPECT_THROW(module->terminate(), mexhost::UsageError);
  module->initialize();
  EXPECT_THROW(module->initialize(), mexhost::UsageError);  // twice
  auto r = module->call("angle", 1, in);
  ASSERT_TRUE(r.ok());
  arrays.adopt(r);
  module->terminate();
  try {
    module->call("angle", 1, in);
    FAIL() << "a call after the terminators ran was accepted";
  } catch (const mexhost::UsageError& e) {
    EXPECT_NE(std::string(e.what()).find("terminators"), std::string::npos) << e.what();
  }
  module->initialize();  // a module can be brought up again
  auto again = module->call("angle", 1, in);
  ASSERT_TRUE(again.ok());
  arrays.adopt(again);
}

TEST(HostTest, ConstantsLiveFromInitialisersToTerminators) {
  std::size_t before = mexhost::liveArrays();
  auto module = mexhost::Module::load(modulePath());
  EXPECT_EQ(mexhost::liveArrays(), before + 9);  // seven for sinusfit, two for angle
  module->terminate();
  EXPECT_EQ(mexhost::liveArrays(), before);
}

TEST(HostTest, UnknownFunctionsAndBadCountsAreUsageErrors) {
  auto module = mexhost::Module::load(modulePath());
  try {
    module->call("sinus", 1, {});
    FAIL();
  } catch (const mexhost::UsageError& e) {
    EXPECT_NE(std::string(e.what()).find("it has: sinusfit, angle"), std::string::npos);
  }
  EXPECT_THROW(module->call("angle", -1, {}), mexhost::UsageError);
}

TEST(HostTest, ModulesThatCannotBeLoadedAreReported) {
  struct Case {
    std::string path, fault;
  } cases[] = {
      {"/nonexistent/module.so", "cannot be loaded"},
      {SINUSFIT_MX_PATH, "does not export mexLibrary"},
  };
  for (const Case& c : cases) {
    try {
      mexhost::Module::load(c.path);
      FAIL() << c.path;
    } catch (const mexhost::LoadError& e) {
      EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
    }
  }
}

TEST(HostTest, AnErrorReclaimsEverythingTheCallMade) {
  auto module = mexhost::Module::load(modulePath());
  Arrays arrays;
  std::vector<ArrayHandle> in = {arrays.row({1, 2, 3}), arrays.row({0, 1}), arrays.scalar(1)};
  std::size_t before = mexhost::liveArrays();
  auto r = module->call("sinusfit", 2, in);
  ASSERT_FALSE(r.ok());
  EXPECT_GT(r.reclaimed, 0u);  // copies, flattened columns and temporaries
  EXPECT_EQ(mexhost::liveArrays(), before);
  // The runtime's context and table are back too: the next call runs normally.
  std::vector<ArrayHandle> good = {arrays.row({1, 0, -1, 0}), arrays.row({0, 1, 2, 3}),
                                   arrays.scalar(3.141592653589793 / 2)};
  auto ok = module->call("sinusfit", 2, good);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.reclaimed, 0u);
  arrays.adopt(ok);
  EXPECT_NEAR(scalarOf(ok.outputs[0]), 1, 1e-12);
}

// A Session: inputs, a call by a function found once into the caller's room, views and
// destroys under one hold of the lock, with every array gone whichever way the call ends.
TEST(HostTest, ASessionCallsAFunctionFoundOnceIntoTheCallersRoom) {
  auto module = mexhost::Module::load(modulePath());
  const mexhost::FunctionInfo& sinusfit = *module->find("sinusfit");
  std::size_t before = mexhost::liveArrays();
  const double t[] = {1, 0, -1, 0}, s[] = {0, 1, 2, 3}, sampled[] = {0, 0.5, 1, 1.5};
  const double w = 3.141592653589793 / 2;
  struct Case {
    const double* support;
    bool ok;
  } cases[] = {{s, true}, {sampled, false}};  // the module's error, in the middle of the call
  for (const Case& c : cases) {
    mexhost::Session session;
    ArrayHandle in[3] = {session.makeBorrowedReal(1, 4, t),
                         session.makeBorrowedReal(1, 4, c.support), session.makeReal(1, 1, &w)};
    ArrayHandle out[3] = {nullptr, nullptr, in[0]};  // entries past the count stay as they were
    mexhost::CallResult r = session.call(*module, sinusfit, 2, in, out);
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_TRUE(r.outputs.empty());
    EXPECT_EQ(out[2], in[0]);
    if (c.ok) {
      EXPECT_NEAR(session.view(out[0]).re[0], 1, 1e-12);
      EXPECT_NEAR(session.view(out[1]).re[0], 0, 1e-12);
    } else {
      EXPECT_EQ(out[0], nullptr);
      EXPECT_EQ(out[1], nullptr);
    }
    session.destroyArrays(std::span(out, 2));
    session.destroyArrays(in);
    EXPECT_EQ(in[0], nullptr);
    EXPECT_EQ(mexhost::liveArrays(), before);  // another host entry point, inside the session
  }
  // Too little room, an entry of no module, and a destroyed handle are refused; every array is
  // destroyed all the same.
  mexhost::Session session;
  ArrayHandle x = session.makeReal(1, 1, &w);
  ArrayHandle one[1] = {};
  EXPECT_THROW(session.call(*module, sinusfit, 2, std::span(&x, 1), one), mexhost::UsageError);
  mexhost::FunctionInfo stranger = sinusfit;
  EXPECT_THROW(module->call(stranger, 1, std::span(&x, 1), one), mexhost::UsageError);
  ArrayHandle twice[2] = {x, session.makeReal(1, 1, &w)};
  session.destroyArray(x);
  EXPECT_THROW(session.destroyArrays(twice), mexhost::UsageError);
  EXPECT_EQ(twice[1], nullptr);
  EXPECT_EQ(mexhost::liveArrays(), before);
}

// An input array kept from one call to the next: pointed at the next call's data while nothing
// else holds its data, made anew otherwise, and gone (never leaked) when reusing it fails.
TEST(HostTest, AKeptInputIsReusedOnlyWhileNothingElseHoldsItsData) {
  auto module = mexhost::Module::load(modulePath());
  const mexhost::FunctionInfo& sinusfit = *module->find("sinusfit");
  std::size_t before = mexhost::liveArrays();
  const double t1[] = {1, 0, -1, 0}, t2[] = {0, 2, 0, -2, 0, 2, 0, -2}, s1[] = {0, 1, 2, 3},
               s2[] = {0, 1, 2, 3, 4, 5, 6, 7}, w = 3.141592653589793 / 2;
  mexhost::Session session;
  ArrayHandle kept[3] = {session.makeBorrowedReal(1, 4, t1), session.makeBorrowedReal(1, 4, s1),
                         session.makeBorrowedReal(1, 1, &w)};
  const ArrayHandle first[3] = {kept[0], kept[1], kept[2]};
  // Two calls through the same arrays, the second on other data of another shape; between
  // them the arrays point at no data.
  struct Call {
    const double* target;
    const double* support;
    std::size_t n;
    double A, phi;
  } calls[] = {{t1, s1, 4, 1, 0}, {t2, s2, 8, 2, -3.141592653589793 / 2}};
  for (const Call& c : calls) {
    kept[0] = session.reuseBorrowedReal(kept[0], 1, c.n, c.target);
    kept[1] = session.reuseBorrowedReal(kept[1], 1, c.n, c.support);
    kept[2] = session.reuseBorrowedReal(kept[2], 1, 1, &w);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(kept[k], first[k]);
    EXPECT_EQ(session.view(kept[0]).cols, c.n);
    EXPECT_EQ(session.view(kept[1]).re, c.support);
    ArrayHandle out[2] = {};
    mexhost::CallResult r = session.call(*module, sinusfit, 2, kept, out);
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_NEAR(session.view(out[0]).re[0], c.A, 1e-12);
    EXPECT_NEAR(session.view(out[1]).re[0], c.phi, 1e-12);
    session.destroyArrays(out);
    for (ArrayHandle& h : kept) h = session.reuseBorrowedReal(h, 0, 0, nullptr);
    EXPECT_EQ(session.view(kept[0]).rows * session.view(kept[0]).cols, 0u);
  }
  EXPECT_EQ(mexhost::liveArrays(), before + 3);
  // A copy sharing the data keeps reading it: the array is made anew, the copy untouched.
  ArrayHandle copy = kept[0];
  mclCopyArray(&copy);
  ArrayHandle shared = kept[0];
  kept[0] = session.reuseBorrowedReal(kept[0], 1, 4, t1);
  EXPECT_NE(kept[0], shared);
  EXPECT_EQ(session.view(kept[0]).re, t1);
  EXPECT_EQ(session.view(copy).rows * session.view(copy).cols, 0u);
  session.destroyArray(copy);
  // An array written (no longer borrowed), one of another kind, a destroyed one and none: a
  // new array each time, the old one destroyed.
  mxGetPr(kept[1]);  // writable: the borrowed data is copied first
  ArrayHandle owned = session.makeReal(1, 1, &w);
  ArrayHandle gone = session.makeBorrowedReal(1, 1, &w);
  session.destroyArray(gone);
  for (ArrayHandle old : {kept[1], owned, gone, ArrayHandle{}}) {
    ArrayHandle h = session.reuseBorrowedReal(old, 1, 4, s1);
    EXPECT_NE(h, old);
    EXPECT_EQ(session.view(h).re, s1);
    if (old == kept[1])
      kept[1] = h;
    else
      session.destroyArray(h);
  }
  EXPECT_EQ(mexhost::liveArrays(), before + 3);
  // Refusals (too many elements, no data) destroy the array given all the same.
  EXPECT_THROW(session.reuseBorrowedReal(kept[0], SIZE_MAX, 2, t1), std::bad_alloc);
  EXPECT_THROW(session.reuseBorrowedReal(kept[1], 1, 4, nullptr), mexhost::UsageError);
  EXPECT_EQ(mexhost::liveArrays(), before + 1);
  session.destroyArray(kept[2]);
  EXPECT_EQ(mexhost::liveArrays(), before);
}

TEST(HostTest, AModuleIsLoadedOnceAtATime) {
  // A second load would run the initialisers again over the first one's constants.
  auto first = mexhost::Module::load(modulePath());
  EXPECT_THROW(mexhost::Module::load(modulePath()), mexhost::LoadError);
  first.reset();
  auto again = mexhost::Module::load(modulePath());
  EXPECT_TRUE(again->initialized());
}

}  // namespace
