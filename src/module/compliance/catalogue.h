// The baseline item catalogue: each item's display name and expected value.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.h"

namespace vexa::compliance {

struct BaselineItem {
  std::string ID;
  std::string Name;
  std::string Value;
};

struct BaselineItems {
  BaselineItem Item;
};

struct BaselineItemGroup {
  std::string Type;
  std::string Description;
  std::vector<BaselineItems> Items;
};

using BaselineCatalogue = std::unordered_map<std::string, BaselineItem>;

// Decodes a catalogue document: a sequence of groups with `type`,
// `description` and `items`, each item `{item: {id, name, value}}`. Unknown
// keys are ignored, missing or null texts are empty.
Result<std::vector<BaselineItemGroup>> DecodeCatalogue(const std::string& document);

// Reads the catalogue file and maps every id to its item, in file order, a
// later entry replacing an earlier one with the same id. An unreadable or
// undecodable file is logged and gives an empty map.
BaselineCatalogue parseYamlForBaselineItems(const std::string& path);

}  // namespace vexa::compliance
