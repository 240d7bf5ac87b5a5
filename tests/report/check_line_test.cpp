// The table of the JSON line's keys (report/check_line.h) against the schema that
// documents the line: each object's keys and their types, both ways, so that a key the
// writer gains without a description in the schema (or one the schema describes that no
// side knows) fails here.
#include "report/check_line.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <string>

namespace pagesentry::report {
namespace {

using Json = nlohmann::json;

std::string TypeName(line::Type type) {
  switch (type) {
    case line::Type::kString:
      return "string";
    case line::Type::kBoolean:
      return "boolean";
    case line::Type::kTrue:
      return "true";
    case line::Type::kCount:
      return "count";
    case line::Type::kInteger:
      return "integer";
    case line::Type::kNumber:
      return "number";
    case line::Type::kObject:
      return "object";
    case line::Type::kArray:
      return "array";
  }
  return "?";
}

// The type a schema property describes, in the table's terms ("?" for none of them).
std::string SchemaType(const Json& property) {
  if (property.value("$ref", "") == "#/$defs/count") return "count";
  if (property.contains("const")) return property["const"] == true ? "true" : "string";
  if (property.contains("enum")) {
    for (const Json& value : property["enum"]) {
      if (!value.is_string()) return "?";
    }
    return "string";
  }
  return property.value("type", "?");
}

TEST(CheckLine, EveryKeyIsTheSchemasAndEverySchemaKeyIsInTheTable) {
  std::ifstream in(PAGESENTRY_TEST_DATA "/../../docs/pagesentry-check.schema.json");
  ASSERT_TRUE(in) << "schema not found";
  const Json schema = Json::parse(in);
  const struct {
    line::Object object;
    const char* properties;  // JSON pointer to the object's "properties" in the schema
  } kPlaces[] = {
      {line::Object::kResult, "/$defs/result/properties"},
      {line::Object::kWarc, "/$defs/result/properties/warc/properties"},
      {line::Object::kRevisitOf, "/$defs/result/properties/revisit_of/properties"},
      {line::Object::kRedirect, "/$defs/result/properties/redirects/items/properties"},
      {line::Object::kHttp, "/$defs/result/properties/http/properties"},
      {line::Object::kHeaders, "/$defs/result/properties/http/properties/headers/properties"},
      {line::Object::kError, "/$defs/result/properties/error/properties"},
      {line::Object::kWarning, "/$defs/result/properties/warnings/items/properties"},
      {line::Object::kPattern,
       "/$defs/result/properties/warnings/items/properties/patterns/items/properties"},
      {line::Object::kSummary, "/$defs/summary/properties"},
  };
  std::size_t rows = 0;
  for (const auto& place : kPlaces) {
    std::map<std::string, std::string> described, table;
    for (const auto& [name, property] : schema.at(Json::json_pointer(place.properties)).items()) {
      described[name] = SchemaType(property);
    }
    for (const line::Key& key : line::kKeys) {
      if (key.object != place.object) continue;
      EXPECT_TRUE(table.emplace(std::string(key.name), TypeName(key.type)).second)
          << key.name << " twice in " << place.properties;
      ++rows;
    }
    EXPECT_EQ(table, described) << place.properties;
  }
  EXPECT_EQ(rows, std::size(line::kKeys)) << "a row of an object the schema does not place";
  // The values of "type" and "loaded_as" the table names are the schema's.
  EXPECT_EQ(schema["$defs"]["result"]["properties"]["type"]["const"], line::kResultType);
  EXPECT_EQ(schema["$defs"]["summary"]["properties"]["type"]["const"], line::kSummaryType);
  EXPECT_EQ(schema["$defs"]["result"]["properties"]["loaded_as"]["enum"],
            Json::array({line::kLoadedPlain, line::kLoadedRtf}));
  Json formats = Json::array();
  for (const std::string_view format : line::kCompressedFormats) formats.push_back(format);
  EXPECT_EQ(schema["$defs"]["result"]["properties"]["compressed"]["enum"], formats);
}

}  // namespace
}  // namespace pagesentry::report
