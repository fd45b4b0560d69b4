/*
 * Tests the registry that maps a source column name to a field type and an identity property, and
 * the FieldMetadata record it stores. Entries arrive as ready records, as JSON objects or through
 * add_field, and these routes have to agree on what they refuse. Besides accepted values, the
 * tests pin down the order of entries, the exact error messages, and that a refused entry leaves
 * the registry unchanged.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/test_helpers.hpp"
#include "velora/core/errors.hpp"
#include "velora/id_linker/field_registry.hpp"

namespace velora::id_linker {
namespace {

using json = FieldRegistry::json;
using Names = std::vector<std::string>;
using testing_support::error_of;

// The closing part of each message about an unknown type, shared by the tests so that the list is
// written once.
constexpr const char* VALID_TYPES = "{'text', 'email', 'phonenumber'}";

TEST(FieldMetadata, AcceptsOnlyTheThreeExactKinds) {
  for (const char* bad : {"Text", "phone", "TEXT", "", "phone_number"}) {
    EXPECT_EQ(error_of<ValueError>([&] { FieldMetadata(bad, "first_name"); }),
              std::string("Invalid field type: '") + bad + "'. Must be one of " + VALID_TYPES);
  }
  // A type given as text and one given as an enum value produce equal records.
  EXPECT_EQ(FieldMetadata("text", "first_name"), FieldMetadata(FieldType::Text, "first_name"));
  EXPECT_EQ(FieldMetadata("phonenumber", "").mapping, "");  // an empty property is not checked
  EXPECT_EQ(FieldMetadata("email", "email").type, FieldType::Email);
}

TEST(FieldMetadata, PrintsClassAndBothFields) {
  std::ostringstream out;
  out << FieldMetadata(FieldType::Phonenumber, "phone");
  EXPECT_EQ(out.str(), "FieldMetadata(type='phonenumber', mapping='phone')");
}

TEST(FieldRegistry, KeepsInsertionOrderAndReplacesInPlace) {
  FieldRegistry registry(json::parse(R"({"email_addr": {"type": "email", "mapping": "email"}})"));
  // Insertion order matters to callers, since the names and the mappings come back as parallel
  // lists in that order.
  registry.set("Phone", FieldMetadata(FieldType::Phonenumber, "phone"));
  EXPECT_EQ(registry.get_all_field_names(), (Names{"email_addr", "Phone"}));
  EXPECT_EQ(registry.get_all_mappings(), (Names{"email", "phone"}));

  // Setting an existing name replaces its record but keeps its position, so email_addr stays ahead
  // of Phone. The extra "ignored" key is accepted without an error.
  registry.set("email_addr", json{{"type", "text"}, {"mapping", "alt_email"}, {"ignored", 1}});
  EXPECT_EQ(registry.get_all_field_names(), (Names{"email_addr", "Phone"}));
  EXPECT_EQ(registry.get_field_type("email_addr"), FieldType::Text);
  EXPECT_EQ(registry.get_field_mapping("email_addr"), "alt_email");

  // Names are exact: letter case and surrounding blanks make other entries.
  EXPECT_EQ(registry.get_field_type("phone"), std::nullopt);
  // A lookup by get_field_mapping or get_field_type answers nullopt for an unknown name, while at
  // and erase throw a KeyError.
  EXPECT_EQ(registry.get_field_mapping("PHONE"), std::nullopt);
  registry.add_field(" email_addr ", FieldType::Email, "email");
  registry.add_field("work_email", "email", "email");  // two names may share a property
  EXPECT_EQ(registry.get_all_field_names(), (Names{"email_addr", "Phone", " email_addr ", "work_email"}));
  EXPECT_EQ(registry.get_all_mappings(), (Names{"alt_email", "phone", "email", "email"}));

  registry.erase("Phone");
  EXPECT_FALSE(registry.contains("Phone"));
  EXPECT_THROW(registry.erase("Phone"), KeyError);
  EXPECT_THROW(registry.at("Phone"), KeyError);
  EXPECT_EQ(registry.at("work_email"), FieldMetadata(FieldType::Email, "email"));
}

// A repeated name keeps the position of its first appearance and the value of its last, just as
// repeated set calls would.
TEST(FieldRegistry, InitializerListAssignsEachPairInOrder) {
  const FieldRegistry registry{{"Email", {FieldType::Email, "email"}},
                               {"Phone", {FieldType::Phonenumber, "phone"}},
                               {"Email", {FieldType::Text, "email"}}};
  EXPECT_EQ(registry.get_all_field_names(), (Names{"Email", "Phone"}));
  EXPECT_EQ(registry.get_field_type("Email"), FieldType::Text);
}

TEST(FieldRegistry, EmptyRegistries) {
  // A null JSON value counts as no fields at all; other values that are not objects are refused
  // below.
  for (const FieldRegistry& registry : {FieldRegistry(), FieldRegistry(json()), FieldRegistry(json::object())}) {
    EXPECT_TRUE(registry.empty());
    EXPECT_TRUE(registry.get_all_field_names().empty());
    EXPECT_TRUE(registry.get_all_mappings().empty());
  }
  EXPECT_EQ(error_of<TypeError>([] { FieldRegistry(json::array({"email"})); }),
            "Argument 'initial_fields' has incorrect type (expected dict, got list)");
  EXPECT_THROW(FieldRegistry(json("email")), TypeError);
}

TEST(FieldRegistry, BlankNamesAreRefused) {
  FieldRegistry registry;
  // Blank is judged by Unicode whitespace, not only by ASCII spaces and tabs.
  for (const char* blank : {"", "   ", "\t\n", "\xE3\x80\x80"}) {  // the last is an ideographic space
    EXPECT_EQ(error_of<ValueError>([&] { registry.set(blank, FieldMetadata(FieldType::Text, "x")); }),
              "Field name must be a non-empty string");
    // The same rule applies when the metadata arrives as JSON, even though the object itself is
    // valid.
    EXPECT_THROW(registry.set(blank, json{{"type", "text"}, {"mapping", "x"}}), ValueError);
  }
  EXPECT_TRUE(registry.empty());
  // The kind is checked while the record is built, before the name.
  EXPECT_EQ(error_of<ValueError>([&] { registry.add_field("  ", "phone", "phone"); }),
            std::string("Invalid field type: 'phone'. Must be one of ") + VALID_TYPES);
}

// has_cause tells whether the error must wrap an underlying one: it is true for missing keys and
// values of the wrong shape, and false for a type that is merely unknown.
struct BadMetadataCase {
  const char* value;  // JSON text
  std::string message;
  bool has_cause;
};

TEST(FieldRegistry, BadMetadataObjectsAndTheirMessages) {
  const std::string missing = "Field metadata must contain both 'type' and 'mapping' keys. Missing: ";
  const std::string invalid = std::string(". Must be one of ") + VALID_TYPES;
  // The empty object reports only 'type', so that key is looked up first. Plain values that are
  // not text are turned into text and refused as unknown types, with null shown as None and true
  // as True, whereas lists and mappings get a message of their own.
  const BadMetadataCase cases[] = {
      {R"({"type": "email"})", missing + "'mapping'", true},
      {R"({"mapping": "email"})", missing + "'type'", true},
      {R"({})", missing + "'type'", true},
      {R"({"type": ["email"], "mapping": "email"})",
       "Invalid field metadata for 'col': A field type must be a single value, not a list", true},
      {R"({"type": {"a": 1}, "mapping": "email"})",
       "Invalid field metadata for 'col': A field type must be a single value, not a mapping", true},
      {R"({"type": "EMAIL", "mapping": "email"})", "Invalid field type: 'EMAIL'" + invalid, false},
      {R"({"type": 5, "mapping": "email"})", "Invalid field type: '5'" + invalid, false},
      {R"({"type": null, "mapping": "email"})", "Invalid field type: 'None'" + invalid, false},
      {R"({"type": true, "mapping": "email"})", "Invalid field type: 'True'" + invalid, false},
      {R"({"type": "email", "mapping": 7})", "Invalid field metadata for 'col': mapping must be text, got 7", true},
  };
  for (const auto& c : cases) {
    FieldRegistry registry;
    // Stored first, so that the check at the end of the loop can tell an untouched entry from a
    // half-written one.
    registry.set("col", FieldMetadata(FieldType::Text, "before"));
    try {
      registry.set("col", json::parse(c.value));
      ADD_FAILURE() << c.value << " was accepted";
    } catch (const ValueError& error) {
      EXPECT_EQ(error.what(), c.message) << c.value;
      EXPECT_EQ(cause_of(error) != nullptr, c.has_cause) << c.value;
    }
    // A failed assignment leaves the earlier entry as it was.
    EXPECT_EQ(registry.at("col"), FieldMetadata(FieldType::Text, "before")) << c.value;
  }
  FieldRegistry registry;
  // Metadata that is not an object at all is a TypeError, unlike the ValueError for an object with
  // bad contents.
  EXPECT_THROW(registry.set("col", json::array()), TypeError);
  EXPECT_THROW(registry.set("col", json("email")), TypeError);
  EXPECT_TRUE(registry.empty());
}

TEST(FieldRegistry, ConstructionStopsAtTheFirstBadEntry) {
  // The fields must be read in the order written. If they were sorted by name, the blank key would
  // come before "a" and its error would be reported instead of the one for "fax".
  const json fields = json::parse(R"({"a": {"type": "text", "mapping": "first_name"},
                                      "b": {"type": "fax", "mapping": "phone"},
                                      "  ": {"type": "text", "mapping": "x"}})");
  EXPECT_EQ(error_of<ValueError>([&] { FieldRegistry registry(fields); }),
            std::string("Invalid field type: 'fax'. Must be one of ") + VALID_TYPES);
}

}  // namespace
}  // namespace velora::id_linker
