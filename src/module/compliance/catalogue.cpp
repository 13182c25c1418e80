/*
 * Turns the YAML baseline catalogue into a map from item id to item. parseYamlForBaselineItems
 * reads the file, DecodeCatalogue builds groups from its text, and the groups are then flattened
 * into the map. The helpers check the shape of each node and throw on a mismatch; DecodeCatalogue
 * catches that and returns it as a failed Result.
 */
#include "module/compliance/catalogue.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "log/runlog.h"
#include "module/compliance/files.h"

namespace vexa::compliance {
namespace {

// yaml-cpp reports decoding problems by exception; they stay inside this file.
struct DecodeError {
  std::string text;
};

std::string Where(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return "";
  return fmt::format(" (line {}, column {})", mark.line + 1, mark.column + 1);
}

// The parent must be a mapping, since yaml-cpp throws when a scalar is indexed by key. A scalar's
// text is kept as written, so 022 stays "022".
std::string Text(const YAML::Node& parent, const char* key) {
  const YAML::Node node = parent[key];
  if (!node || node.IsNull()) return "";
  if (!node.IsScalar()) throw DecodeError{fmt::format("\"{}\" must be a text{}", key, Where(node))};
  return node.Scalar();
}

void RequireMapOrNull(const YAML::Node& node, const char* what) {
  // The test for a missing node comes first, because IsNull() and IsMap() throw on the invalid
  // node that a failed lookup gives.
  if (node && !node.IsNull() && !node.IsMap())
    throw DecodeError{fmt::format("{} must be a mapping{}", what, Where(node))};
}

}  // namespace

Result<std::vector<BaselineItemGroup>> DecodeCatalogue(const std::string& document) {
  try {
    const YAML::Node root = YAML::Load(document);
    std::vector<BaselineItemGroup> groups;
    if (!root || root.IsNull()) return groups;
    if (!root.IsSequence()) return Fail("baseline catalogue must be a sequence of groups");
    for (const YAML::Node& g : root) {
      RequireMapOrNull(g, "a group");
      BaselineItemGroup group;
      if (g.IsMap()) {
        group.Type = Text(g, "type");
        group.Description = Text(g, "description");
        const YAML::Node items = g["items"];
        if (items && !items.IsNull()) {
          if (!items.IsSequence()) throw DecodeError{fmt::format("\"items\" must be a sequence{}", Where(items))};
          for (const YAML::Node& element : items) {
            RequireMapOrNull(element, "an element of \"items\"");
            BaselineItems entry;
            if (element.IsMap()) {
              const YAML::Node item = element["item"];
              RequireMapOrNull(item, "\"item\"");
              if (item && item.IsMap()) {
                entry.Item.ID = Text(item, "id");
                entry.Item.Name = Text(item, "name");
                entry.Item.Value = Text(item, "value");
              }
            }
            // A null element is kept too, as an entry with empty texts.
            group.Items.push_back(std::move(entry));
          }
        }
      }
      groups.push_back(std::move(group));
    }
    return groups;
  } catch (const DecodeError& e) {
    // One bad entry fails the whole document: the groups decoded before it are dropped.
    return Fail("baseline catalogue: " + e.text);
  } catch (const YAML::Exception& e) {
    return Fail(std::string("baseline catalogue: ") + e.what());
  }
}

BaselineCatalogue parseYamlForBaselineItems(const std::string& path) {
  BaselineCatalogue catalogue;
  auto content = ReadWholeFile(path);
  if (!content) {
    runlog::Err(content.error().message);
    return catalogue;
  }
  auto groups = DecodeCatalogue(*content);
  if (!groups) {
    runlog::Err(groups.error().message);
    return catalogue;
  }
  // Group type and description end here. Ids are shared by the whole file, so an id repeated in a
  // later group replaces the earlier item.
  for (auto& group : *groups) {
    for (auto& entry : group.Items) catalogue.insert_or_assign(entry.Item.ID, std::move(entry.Item));
  }
  return catalogue;
}

}  // namespace vexa::compliance
