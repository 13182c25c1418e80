/*
 * Turns the text rule file into a RuleFile that the driver's Apply later writes into the kernel
 * maps. ParseRuleFile splits each line at whitespace, picks a branch by the first word and the
 * exact word count, and adds to one of the result's containers. Nothing here touches a map, and
 * the first unreadable line discards the whole result, so a broken file changes no kernel state.
 */
#include "rules_file.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace vexa::ktest {
namespace {

std::optional<uint8_t> ParseMask(const std::string& text) {
  if (text.starts_with("0x") || (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])))) {
    // Base 0 lets the prefix choose the radix: "0x10" is 16, "010" is octal 8 and "10" is ten. The
    // cast keeps only the low byte.
    return static_cast<uint8_t>(std::stoul(text, nullptr, 0));
  }
  if (text == "all") return 0x40;
  if (text == "-") return 0;
  // Letters add up in any order and repeats are harmless: "rw" gives 0x04 | 0x02 = 0x06. One
  // unknown letter rejects the whole word.
  uint8_t mask = 0;
  for (char c : text) {
    switch (c) {
      case 'x': mask |= 0x01; break;
      case 'w': mask |= 0x02; break;
      case 'r': mask |= 0x04; break;
      case 'd': mask |= 0x08; break;
      case 'c': mask |= 0x10; break;
      case 'k': mask |= 0x20; break;
      case 'm': mask |= 0x80; break;
      default: return std::nullopt;
    }
  }
  return mask;
}

std::optional<uint8_t> ParseDefense(const std::string& text) {
  if (text == "block") return 1;
  if (text == "monitor") return 2;
  if (text == "none") return 0;
  if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
    return static_cast<uint8_t>(std::stoul(text, nullptr, 0));
  }
  return std::nullopt;
}

RansomEntry MakeRansom(const char* map, const std::string& path, const char* type, uint32_t value) {
  // The key starts out empty because Apply compares whole keys with memcmp, including the bytes
  // behind the texts.
  RansomEntry entry{map, {}, value};
  bpflsm::CopyText(entry.key.Path, path);
  bpflsm::CopyText(entry.key.Type, type);
  return entry;
}

}  // namespace

Result<RuleFile> ParseRuleFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail(fmt::format("cannot open {}", path));
  RuleFile rules;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // The cut happens before splitting, so a "#" inside a path also ends the line there.
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) continue;
    auto bad = [&] { return Fail(fmt::format("{}:{}: cannot read \"{}\"", path, number, line)); };
    // The std::sto* calls throw on text that is no number or is out of range; the catch below
    // reports that like any other bad line.
    try {
      if (w[0] == "rule" && (w.size() == 5 || w.size() == 6)) {
        auto mask = ParseMask(w[3]);
        auto defense = ParseDefense(w[4]);
        if (!mask || !defense) return bad();
        uint32_t version = w.size() == 6 ? static_cast<uint32_t>(std::stoul(w[5])) : 0;
        // A repeated object and subject pair replaces the earlier value.
        rules.objects[w[1]][w[2]] = bpflsm::InnerValue{version, *defense, *mask};
      } else if (w[0] == "objects" && w.size() == 6) {
        int count = std::stoi(w[1]);
        auto mask = ParseMask(w[4]);
        auto defense = ParseDefense(w[5]);
        if (!mask || !defense) return bad();
        // "objects 2 /t/f ..." fills /t/f0 and /t/f1; a count of zero or less adds nothing.
        for (int i = 0; i < count; ++i) {
          auto& object = rules.objects[fmt::format("{}{}", w[2], i)];
          object[w[3]] = bpflsm::InnerValue{0, *defense, *mask};
          object["global"] = bpflsm::InnerValue{1, *defense, *mask};
        }
      } else if (w[0] == "proc" && w.size() == 4) {
        bpflsm::ProcessTreeValue value{};
        value.Ppid = std::stoi(w[2]);
        bpflsm::CopyText(value.PidPath, w[3]);
        // Repeated pids stay in file order, so the last one wins when Apply writes them.
        rules.procs.emplace_back(std::stoi(w[1]), value);
      } else if (w[0] == "decoy" && w.size() == 3) {
        rules.ransom.push_back(MakeRansom("wc_decoy", w[1], "name", static_cast<uint32_t>(std::stoul(w[2]))));
      } else if (w[0] == "ransom-white" && w.size() == 2) {
        rules.ransom.push_back(MakeRansom("wc_decoy", w[1], "wannacry_white", 1));
      } else if (w[0] == "release-open" && w.size() == 2) {
        rules.ransom.push_back(MakeRansom("white_app_ransom", w[1], "file_open_release", 1));
      } else if (w[0] == "release-create" && w.size() == 2) {
        rules.ransom.push_back(MakeRansom("white_app_ransom", w[1], "create_release", 1));
      } else if (w[0] == "swap-name" && w.size() == 2) {
        rules.ransom.push_back(MakeRansom("white_app_ransom", w[1], "swap_file_name", 1));
      } else if (w[0] == "bait" && w.size() == 3) {
        bpflsm::RansomKey key{};
        bpflsm::CopyText(key.Path, w[2]);
        bpflsm::CopyText(key.Type, "name");
        rules.baits[static_cast<uint32_t>(std::stoul(w[1]))] = key;
      } else if (w[0] == "create-time" && w.size() == 2) {
        rules.createSecondsAgo = std::stod(w[1]);
      } else {
        return bad();
      }
    } catch (const std::exception&) {
      return bad();
    }
  }
  return rules;
}

}  // namespace vexa::ktest
