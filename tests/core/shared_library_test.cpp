// Opening a shared library at run time: its functions found and called, and the errors of a
// library that is not there and of a function it does not have, each naming what failed.
#include "core/shared_library.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantrelle {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(SharedLibrary, FindsAndCallsAFunctionOfAnOpenedLibrary) {
  auto libm = SharedLibrary::open("libm.so.6");
  ASSERT_TRUE(libm) << libm.error();
  double (*cosine)(double) = nullptr;
  auto found = libm->function("cos", cosine);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(cosine(0.0), 1.0);
}

TEST(SharedLibrary, ErrorsNameTheLibraryAndTheFunction) {
  auto absent = SharedLibrary::open("libvantrelle-absent.so.0");
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error(), StartsWith("libvantrelle-absent.so.0 could not be loaded: "));
  EXPECT_THAT(absent.error(), HasSubstr("cannot open shared object file"));

  auto libm = SharedLibrary::open("libm.so.6");
  ASSERT_TRUE(libm) << libm.error();
  void (*missing)() = nullptr;
  auto found = libm->function("vantrelle_no_such_function", missing);
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error(), StartsWith("libm.so.6 has no vantrelle_no_such_function: "));
  EXPECT_EQ(missing, nullptr);
}

}  // namespace
}  // namespace vantrelle
