/*
 * Checks how a command's arguments are looked up by key and how each failure is worded. An
 * ArgPayload is made from JSON text or from bytes, and an ArgReader pairs it with the command's
 * name, which the error texts quote. The reader hands a found value to a read function such as
 * read_u64, or returns the raw JSON when none is given.
 */
#include "args.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quibos {
namespace {

using quib::json::read_text;
using quib::json::read_u32;
using quib::json::read_u64;

TEST(CommandArgs, AreReadByExactKey) {
  const ArgPayload payload = ArgPayload::from_json_text(R"({"lines":5,"Path":"x","v":null,"extra":[1]})");
  const ArgReader reader("logs_tail", payload);
  EXPECT_EQ(reader.required("lines", read_u64).value(), 5u);
  // The payload has "Path", so a lookup that ignored case would wrongly succeed here.
  EXPECT_EQ(reader.required("path", read_text).error(),
            "invalid args `path` for command `logs_tail`: command logs_tail missing required key path");
  EXPECT_EQ(reader.optional("path", read_text).value(), std::nullopt);
  // For an optional key, null counts the same as a missing key.
  EXPECT_EQ(reader.optional("v", read_text).value(), std::nullopt);
  EXPECT_EQ(reader.optional("Path", read_u32).error(),
            "invalid args `Path` for command `logs_tail`: invalid type: string \"x\", expected u32");
  // A required key whose value is null is present.
  ASSERT_TRUE(reader.required("v"));
  EXPECT_TRUE((*reader.required("v"))->is_null());

  const ArgPayload bytes = ArgPayload::from_bytes();
  // Even an optional key is an error on a bytes payload, where JSON text without the key gives
  // nullopt.
  EXPECT_EQ(ArgReader("attachment_add", bytes).optional("name").error(),
            "invalid args `name` for command `attachment_add`: command attachment_add expected a value for "
            "key name but the IPC call used a bytes payload");

  // Text that is not an object, or not JSON at all, has no members.
  for (const char* text : {"[1,2]", "null", "\"lines\"", "{\"lines\":", "garbage"}) {
    SCOPED_TRACE(text);
    const ArgPayload other = ArgPayload::from_json_text(text);
    EXPECT_EQ(ArgReader("logs_tail", other).required("lines").error(),
              "invalid args `lines` for command `logs_tail`: command logs_tail missing required key lines");
  }
}

}  // namespace
}  // namespace quibos
