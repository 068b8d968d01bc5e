// JSON: one writer for every answer, file and event, and lenient field readers.
//
// Records are built as OJson (keys in insertion order); small answer objects as
// Json (keys sorted). Dump applies the escaping every output shares: <, >, & as
// \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 replaced by U+FFFD.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velk {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Compact when indent is 0, else that many spaces per level. No trailing newline.
std::string Dump(const Json& j, int indent = 0);
std::string Dump(const OJson& j, int indent = 0);

// The deepest nesting of arrays and objects any reader accepts. Every document VELK
// reads (its own files, request bodies, model and MCP messages, JSON Schemas) stays
// far below it; text nested deeper is refused before it is parsed.
inline constexpr int kMaxJsonDepth = 256;

// Parses one complete JSON text (trailing white space allowed). The error is the
// parser's description without the library's bracketed prefix; text nested deeper
// than kMaxJsonDepth fails with "parse error at line L, column C: nesting deeper
// than 256 levels" of kind kTooLarge (other faults are kInvalid).
Result<Json> ParseJson(std::string_view text);
// Parses the first JSON value of text and ignores what follows it. With max_values
// set, a value holding more arrays, objects and separators ("," outside strings) in
// all than that fails before any is built ("parse error at line L, column C: more
// than N values", kind kTooLarge): each value costs tens of bytes parsed, against
// one or two bytes of text.
Result<Json> ParseJsonPrefix(std::string_view text, size_t max_values = 0);
// The same, keeping the keys in the order of the text.
Result<OJson> ParseOrdered(std::string_view text);
Result<OJson> ParseOrderedPrefix(std::string_view text);

// Lenient readers into a record: a missing key or null leaves `out` unchanged; a
// value of the wrong type is an error "cannot unmarshal <type> into \"key\" of type <t>".
Status GetField(const Json& obj, std::string_view key, std::string& out);
Status GetField(const Json& obj, std::string_view key, bool& out);
Status GetField(const Json& obj, std::string_view key, int64_t& out);
Status GetField(const Json& obj, std::string_view key, int& out);
Status GetField(const Json& obj, std::string_view key, double& out);
Status GetField(const Json& obj, std::string_view key, std::vector<std::string>& out);
Status GetField(const Json& obj, std::string_view key, std::map<std::string, std::string>& out);
Status GetField(const OJson& obj, std::string_view key, std::string& out);
Status GetField(const OJson& obj, std::string_view key, bool& out);
Status GetField(const OJson& obj, std::string_view key, int64_t& out);
// The error of a value of the wrong type: "cannot unmarshal <type> into \"key\" of type
// <want>".
Error TypeError(const Json& v, std::string_view key, std::string_view want);
Error TypeError(const OJson& v, std::string_view key, std::string_view want);
// Checks that j is an object (null counts as an empty object).
Status ExpectObject(const Json& j, std::string_view what);
Status ExpectObject(const OJson& j, std::string_view what);
// The JSON type name used in messages: "string", "number", "bool", "array", "object", "null".
std::string JsonTypeName(const Json& j);
std::string JsonTypeName(const OJson& j);

}  // namespace velk
