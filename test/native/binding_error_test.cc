#include "napi/binding_error.h"

#include <gtest/gtest.h>

namespace qavrel::napi {
namespace {

TEST(Status, KeepsHostNumbersAndMapsTheRestToUnknown) {
  struct Case { int code; int kept; const char* name; };
  const Case cases[] = {
      {0, 0, "Ok"},          {1, 1, "InvalidArg"},       {3, 3, "StringExpected"},
      {9, 9, "GenericFailure"}, {10, 10, "PendingException"}, {17, 17, "BigintExpected"},
      {20, 20, "DetachableArraybufferExpected"}, {22, 22, "NoExternalBuffersAllowed"},
      {23, 1024, "Unknown"}, {30, 1024, "Unknown"},  {-1, 1024, "Unknown"},
      {1024, 1024, "Unknown"},
  };
  for (const auto& c : cases) {
    Status s(c.code);
    EXPECT_EQ(s.code(), c.kept) << c.code;
    EXPECT_EQ(s.name(), c.name) << c.code;
  }
}

TEST(BindingError, DisplayAndDebugForms) {
  EXPECT_EQ(BindingError(Status(3), "").display(), "StringExpected");
  EXPECT_EQ(BindingError(Status(1), "Missing field `x`").display(), "InvalidArg, Missing field `x`");
  EXPECT_EQ(BindingError(Status(9), "a \"b\" \\ c\td\r\ne\x01").debug(),
            "Error { status: \"GenericFailure\", reason: \"a \\\"b\\\" \\\\ c\\td\\r\\ne\\u{1}\" }");
  EXPECT_EQ(BindingError(Status(9), std::string("nul\0end", 7)).debug(),
            "Error { status: \"GenericFailure\", reason: \"nul\\0end\" }");
}

}  // namespace
}  // namespace qavrel::napi
