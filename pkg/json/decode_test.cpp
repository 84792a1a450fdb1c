/*
 * Tests record decoding through two small records, with Outer holding Inner both alone and in a
 * list. DecodeText checks a whole text with ParseRawAll, then decodes it from the top with an
 * empty Path, so errors at the top name only a type. Each test then compares the filled fields, or
 * the exact error text, with what it expects.
 */
#include "pkg/json/decode.h"

#include <gtest/gtest.h>

namespace opsagent::json {
namespace {

// A small record exercising every decoding rule.
struct Inner {
  // The name TypeName reports for this record in error texts, so a list of them shows as []Inner.
  static constexpr const char* kJsonTypeName = "Inner";
  std::string Name;
  uint32_t Port = 0;
};
struct Outer {
  static constexpr const char* kJsonTypeName = "Outer";
  std::vector<int32_t> IDs;
  std::vector<Inner> Items;
  Inner One;
  int64_t Big = 0;
  bool Flag = false;
};

// The list decoding in decode_inl.h calls DecodeValue unqualified for each element, and
// argument-dependent lookup finds this overload. The record name passed here is what errors inside
// it show, as in Inner.port.
Error DecodeValue(RawValue v, const Path& at, Inner& out) {
  return DecodeObject(v, at, Inner::kJsonTypeName,
                      {Field("name", out.Name), Field("port", out.Port)});
}
Error DecodeValue(RawValue v, const Path& at, Outer& out) {
  return DecodeObject(v, at, Outer::kJsonTypeName,
                      {Field("ids", out.IDs), Field("items", out.Items), Field("one", out.One),
                       Field("big", out.Big), Field("flag", out.Flag)});
}

Result<Outer> DecodeText(std::string_view text) {
  auto [v, err] = ParseRawAll(text);
  if (err) return {Outer(), err};
  Outer out;
  // Any decoding error yields a default Outer, never a half-filled one.
  if (Error derr = DecodeValue(v, Path{}, out)) return {Outer(), derr};
  return {out, Error()};
}

TEST(DecodeTest, FillsFieldsByExactOrFoldedKeyAndIgnoresUnknown) {
  // None of the folded keys here (IDS, Items, NAME, FLAG) has an exact rival. The int32 and int64
  // limits are just in range, and other holds a nested value that matches no field.
  auto [o, err] = DecodeText(
      R"({"IDS":[1,-2147483648,2147483647],"Items":[{"NAME":"a","port":80},null],)"
      R"("one":{"name":"x"},"big":-9223372036854775808,"FLAG":true,"other":{"deep":[1]}})");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(o.IDs, (std::vector<int32_t>{1, INT32_MIN, INT32_MAX}));
  ASSERT_EQ(o.Items.size(), 2u);
  EXPECT_EQ(o.Items[0].Name, "a");
  EXPECT_EQ(o.Items[0].Port, 80u);
  EXPECT_EQ(o.Items[1].Name, "");  // a null element is the empty record
  EXPECT_EQ(o.One.Name, "x");
  EXPECT_EQ(o.Big, INT64_MIN);
  EXPECT_TRUE(o.Flag);
}

TEST(DecodeTest, FoldedKeysIncludeTheLongS) {
  // Here U+017F must fold to s, because ID followed by it fills IDs, while U+0131 must not fold to
  // i, because Big stays at its default.
  auto [o, err] = DecodeText(R"({"ID\u017f":[7],"b\u0131g":5})");  // LONG S; DOTLESS I
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(o.IDs, (std::vector<int32_t>{7}));
  EXPECT_EQ(o.Big, 0);
}

TEST(DecodeTest, ExactKeyWinsOverFoldedKey) {
  // Members are visited in byte order ("IDS" before "ids"); each lands in the
  // field, so the exact key, visited last, wins here.
  auto [o, err] = DecodeText(R"({"ids":[1],"IDS":[2]})");
  ASSERT_FALSE(err);
  EXPECT_EQ(o.IDs, (std::vector<int32_t>{1}));
}

TEST(DecodeTest, RepeatedNamesTakeTheirLastValueWhole) {
  struct Case {
    const char* In;
    // Given in member order: IDs, Items, One, Big, Flag.
    Outer Want;
  } cases[] = {
      // The last "one" alone is decoded: nothing of the first is merged in.
      {R"({"one":{"name":"x","port":1},"big":1,"one":{"name":"y"}})", {{}, {}, {"y", 0}, 1, false}},
      // An escaped name is the name it decodes to.
      {R"({"\u0062ig":2,"big":3,"b\u0069g":4})", {{}, {}, {}, 4, false}},
      // More matching members than the record has fields, names past the
      // inline room of a string among those ignored.
      {R"({"ids":[1],"IDS":[2],"Ids":[3],"a-name-longer-than-sixteen":1,"iDs":[4],"ids":[5],)"
       R"("BIG":6,"Big":7,"FLAG":false,"Flag":true})",
       {{5}, {}, {}, 7, true}},
  };
  // In the third case no member is named big or flag exactly. So BIG then Big, and FLAG then Flag,
  // are decoded in byte order and the later one stays: 7 and true.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    auto [o, err] = DecodeText(c.In);
    ASSERT_FALSE(err) << err.Message();
    // Items is not compared, since no case sets it.
    EXPECT_EQ(o.IDs, c.Want.IDs);
    EXPECT_EQ(o.One.Name, c.Want.One.Name);
    EXPECT_EQ(o.One.Port, c.Want.One.Port);
    EXPECT_EQ(o.Big, c.Want.Big);
    EXPECT_EQ(o.Flag, c.Want.Flag);
  }
}

TEST(DecodeTest, NullAndMissingLeaveFieldsEmpty) {
  // These texts give a null at the top, a missing member and explicit nulls. A fresh Outer is
  // already empty, so each must leave it as it was made.
  for (const char* text : {"null", "{}", R"({"ids":null,"items":null,"one":null,"big":null})"}) {
    auto [o, err] = DecodeText(text);
    ASSERT_FALSE(err) << text;
    EXPECT_TRUE(o.IDs.empty());
    EXPECT_TRUE(o.Items.empty());
    EXPECT_EQ(o.One.Name, "");
    EXPECT_EQ(o.Big, 0);
  }
}

TEST(DecodeTest, WrongKindsAndRangesFailNamingFieldAndType) {
  struct Case {
    const char* In;
    const char* Want;
  } cases[] = {
      {"[]", "json: cannot decode array into value of type Outer"},
      {R"("x")", "json: cannot decode string into value of type Outer"},
      {R"({"ids":"1"})", "json: cannot decode string into field Outer.ids of type []int32"},
      {R"({"ids":[2147483648]})",
       "json: cannot decode number 2147483648 into field Outer.ids of type int32"},
      {R"({"ids":[-2147483649]})",
       "json: cannot decode number -2147483649 into field Outer.ids of type int32"},
      {R"({"ids":[1.0]})", "json: cannot decode number 1.0 into field Outer.ids of type int32"},
      {R"({"ids":[1e2]})", "json: cannot decode number 1e2 into field Outer.ids of type int32"},
      {R"({"ids":[true]})", "json: cannot decode bool into field Outer.ids of type int32"},
      {R"({"items":{}})", "json: cannot decode object into field Outer.items of type []Inner"},
      {R"({"one":[]})", "json: cannot decode array into field Outer.one of type Inner"},
      {R"({"one":{"port":-1}})",
       "json: cannot decode number -1 into field Inner.port of type uint32"},
      {R"({"one":{"name":5}})",
       "json: cannot decode number 5 into field Inner.name of type string"},
      {R"({"flag":"true"})", "json: cannot decode string into field Outer.flag of type bool"},
  };
  // An element error names the list's field but the element's type, int32 rather than []int32,
  // while a nested record names itself, as Inner.port. Numbers appear as written, and 1.0 or 1e2
  // fail an integer field even though their value is whole.
  for (const Case& c : cases) {
    auto [o, err] = DecodeText(c.In);
    ASSERT_TRUE(err) << c.In;
    EXPECT_EQ(err.Message(), c.Want);
  }
}

}  // namespace
}  // namespace opsagent::json
