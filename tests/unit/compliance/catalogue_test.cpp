/*
 * Checks how a YAML baseline becomes a map of items keyed by id. DecodeCatalogue reports a bad
 * document as an error, while parseYamlForBaselineItems reads a file and turns failures into an
 * empty map. The group an item stands in plays no part in its key.
 */
#include "module/compliance/catalogue.h"

#include <gtest/gtest.h>

#include "unit/compliance/temp_tree.h"

namespace vexa::compliance {
namespace {

using vexa::testing::TempTree;

TEST(Catalogue, LaterEntriesReplaceEarlierOnesAcrossGroups) {
  TempTree tree;
  tree.Write("policy/baseline.yaml", R"(
- type: account
  description: accounts
  extra: ignored
  items:
    - item:
        id: A1
        name: "  口令长度  "
        value: 8
    - item:
        id: A2
        name: first
- type: network
  items:
    - item:
        id: A2
        name: second
        value: ~
    - item: ~
)");
  const BaselineCatalogue items = parseYamlForBaselineItems((tree / "policy/baseline.yaml").string());
  ASSERT_EQ(items.size(), 3u);  // A1, A2 and the empty id of the null item
  EXPECT_EQ(items.at("A1").Name, "  口令长度  ");
  EXPECT_EQ(items.at("A1").Value, "8");
  // The A2 of the second group wins, and its null value becomes an empty string.
  EXPECT_EQ(items.at("A2").Name, "second");
  EXPECT_EQ(items.at("A2").Value, "");
}

TEST(Catalogue, BadShapesAreErrors) {
  for (const char* doc : {"key: value", "- items: {a: b}", "- items:\n  - item:\n      id: [1, 2]", "- [unclosed"}) {
    EXPECT_FALSE(DecodeCatalogue(doc)) << doc;
  }
  // An empty document is a valid catalogue without items, unlike the shapes above.
  auto empty = DecodeCatalogue("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Catalogue, UnreadableOrUndecodableFileGivesAnEmptyMap) {
  TempTree tree;
  EXPECT_TRUE(parseYamlForBaselineItems((tree / "policy/missing.yaml").string()).empty());
  EXPECT_TRUE(parseYamlForBaselineItems((tree / "policy").string()).empty());
  tree.Write("policy/bad.yaml", "{ not: [ closed");
  EXPECT_TRUE(parseYamlForBaselineItems((tree / "policy/bad.yaml").string()).empty());
}

}  // namespace
}  // namespace vexa::compliance
