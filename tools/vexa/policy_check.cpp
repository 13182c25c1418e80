/*
 * Checks a policy document in two passes and ties what it finds to a line. CheckPolicyDocument
 * first parses the envelope for type, name and module, then parses the whole document again with
 * the parser of that module and looks at the paths in the result. Those parsers report a key path
 * but no line, so an error that names a key sends the document through LineOfKey, which walks it
 * once more with a SAX handler and a counting iterator. The first problem found ends the check.
 */
#include "policy_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "types/policy.h"

namespace vexa::cli {
namespace {

// A character iterator that counts how far the parser has read, so that
// each parsing event knows where in the document it is.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The parser copies its iterators, so the count lives outside them and is shared through read.
  // The pointed-to counter has to outlive the parse.
  CountingIterator(const char* at, std::size_t* read) : at_(at), read_(read) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    ++*read_;
    return *this;
  }
  // Goes through the prefix form, so the shared count moves here too.
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  std::size_t* read_;
};

std::string Lower(std::string_view text) {
  std::string out(text);
  // Taking unsigned char matters: std::tolower is undefined for the negative values that a plain
  // char can have.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Walks the document and notes the line of every key path.
class KeyLines : public nlohmann::json_sax<nlohmann::json> {
 public:
  // wanted must already be in lower case, because key() compares it with lowered names. document
  // and read are only referred to and must outlive the walk.
  KeyLines(std::string_view document, const std::size_t* read, std::string wanted)
      : document_(document), read_(read), wanted_(std::move(wanted)) {}
  std::size_t line() const { return line_; }

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override { return Open(false); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(true); }
  bool end_array() override { return Close(); }
  bool key(string_t& name) override {
    frames_.back().key = Lower(name);
    // No early exit on a match: a repeated key overwrites line_, so the last occurrence wins.
    if (Path() == wanted_) {
      const std::size_t at = std::min(*read_, document_.size());
      line_ = 1 + static_cast<std::size_t>(std::count(document_.begin(), document_.begin() + static_cast<long>(at), '\n'));
    }
    return true;
  }
  // Ends the walk at a syntax error without throwing. A line noted before that point stays valid.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // One open container. An array uses index, the position of the element being read; an object
  // uses key, the lowered name last seen.
  struct Frame {
    bool array = false;
    std::size_t index = 0;
    std::string key;
  };

  // Joins the open containers from the outside in. Frames with key object, key fileprotectlist,
  // index 0 and key severity give object.fileprotectlist[0].severity.
  std::string Path() const {
    std::string path;
    for (const auto& f : frames_) {
      if (f.array) {
        path += fmt::format("[{}]", f.index);
      } else {
        if (!path.empty()) path += '.';
        path += f.key;
      }
    }
    return path;
  }
  // A value ends an array element.
  bool Value() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
    return true;
  }
  bool Open(bool array) {
    // The container itself is the value of its parent's key or element; its
    // place in the parent counts when it closes.
    frames_.push_back({array, 0, {}});
    return true;
  }
  // The frame has to go first, so that Value() counts the closed container in its parent. In [[1],
  // 2] the inner array's end moves the outer index from 0 to 1. At the end of the outermost
  // container no frame is left, which Value() allows for.
  bool Close() {
    frames_.pop_back();
    return Value();
  }

  std::string_view document_;
  const std::size_t* read_;
  std::string wanted_;
  std::vector<Frame> frames_;
  std::size_t line_ = 0;
};

// "key "a.b" must be ..." -> a.b
std::string KeyPathOf(const std::string& error) {
  // Depends on the wording of the parser's messages. A message that starts otherwise, or lacks the
  // closing quote, yields an empty path, and FromParse then passes the error on without a line.
  constexpr std::string_view kPrefix = "key \"";
  if (!error.starts_with(kPrefix)) return {};
  auto end = error.find('"', kPrefix.size());
  return end == std::string::npos ? std::string() : error.substr(kPrefix.size(), end - kPrefix.size());
}

Error AtKey(std::string_view document, std::string_view path, const std::string& text) {
  const std::size_t line = LineOfKey(document, path);
  return Error{line > 0 ? fmt::format("line {}: {}", line, text) : text};
}

// Whether the kernel can ever see `path`: it names objects and programs by
// absolute paths without "." or ".." parts or doubled "/" (a directory may
// end in one "/").
bool IsKernelPath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  // Drops the one trailing slash a directory may have, but keeps the root path "/" whole.
  if (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  for (std::size_t at = 1; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    // In "/a//b" the second part is empty and the path is refused. For "/" the only part is empty
    // too, which the size test lets pass.
    if ((part.empty() && path.size() > 1) || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

// The first path of the document that no kernel rule could match, as the
// error for its key; `optional` paths may also be empty.
std::optional<Error> BadPath(std::string_view document, const std::vector<std::pair<std::string, std::string>>& paths,
                             bool optional) {
  for (const auto& [key, path] : paths) {
    // An empty path is not absolute, so it is an error unless optional is set.
    if ((optional && path.empty()) || IsKernelPath(path)) continue;
    return AtKey(document, key,
                 fmt::format("key \"{}\" must be an absolute path without \".\" or \"..\" parts, not \"{}\"", key, path));
  }
  return std::nullopt;
}

// Pairs each path with the key it came from. The keys must follow the document's spelling apart
// from letter case, since AtKey searches for them and an unmatched key costs the error its line.
// The order here decides which bad path is reported first, not the order in the document.
std::vector<std::pair<std::string, std::string>> PathsOf(const VexaFileHostSecurityPolicy& p) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i < p.MatchPaths.size(); ++i) {
    out.emplace_back(fmt::format("object.fileProtectList[{}].objPath", i), p.MatchPaths[i].Path);
    for (std::size_t j = 0; j < p.MatchPaths[i].FromSource.size(); ++j) {
      out.emplace_back(fmt::format("object.fileProtectList[{}].fromSource[{}].subPath", i, j),
                       p.MatchPaths[i].FromSource[j].Path);
    }
  }
  for (std::size_t i = 0; i < p.MatchPrePaths.Paths.size(); ++i) {
    out.emplace_back(fmt::format("object.preFileList.rules[{}].path", i), p.MatchPrePaths.Paths[i].Path);
  }
  for (std::size_t i = 0; i < p.MatchProcessProtect.size(); ++i) {
    out.emplace_back(fmt::format("object.processProtectList[{}].path", i), p.MatchProcessProtect[i].Path);
  }
  for (std::size_t i = 0; i < p.MatchProcessBlack.size(); ++i) {
    out.emplace_back(fmt::format("object.processBlackList[{}].path", i), p.MatchProcessBlack[i].Path);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> PathsOf(const VexaRansomwareHostSecurityPolicy& p) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i < p.DecoyFileDir.size(); ++i) {
    out.emplace_back(fmt::format("object.decoyFileDir[{}].dir", i), p.DecoyFileDir[i].Dir);
  }
  for (std::size_t i = 0; i < p.WhiteList.size(); ++i) {
    out.emplace_back(fmt::format("object.whiteList[{}].path", i), p.WhiteList[i].Path);
  }
  return out;
}

Error FromParse(std::string_view document, const Error& error) {
  const std::string path = KeyPathOf(error.message);
  if (path.empty()) return error;
  return AtKey(document, path, error.message);
}

}  // namespace

std::size_t LineOfKey(std::string_view document, std::string_view path) {
  std::size_t read = 0;
  KeyLines walker(document, &read, Lower(path));
  // Both iterators share the counter, but only the parser's copy of begin moves, so read holds the
  // characters consumed so far.
  CountingIterator begin(document.data(), &read);
  CountingIterator end(document.data() + document.size(), &read);
  (void)nlohmann::json::sax_parse(begin, end, &walker, nlohmann::json::input_format_t::json, false);
  // The parse result is dropped because only the noted line counts. The final false in the call
  // turns strict mode off, so text after the first complete value is not an error here.
  return walker.line();
}

Result<PolicySummary> CheckPolicyDocument(std::string_view document) {
  auto envelope = ParseSecurityPolicyEvent(document);
  if (!envelope) return std::unexpected(FromParse(document, envelope.error()));
  // Taken from the envelope alone, before it is known which module's parser applies.
  PolicySummary summary{envelope->Type, envelope->Object.Name, envelope->Object.Module};

  // The comparison respects letter case, unlike the key lookup: "added" is refused.
  if (summary.type != kEventAdded && summary.type != kEventModified && summary.type != kEventDeleted) {
    return std::unexpected(AtKey(document, "type",
                                 fmt::format("key \"type\" must be \"ADDED\", \"MODIFIED\" or \"DELETED\", not \"{}\"",
                                             summary.type)));
  }
  if (summary.name.empty()) {
    return std::unexpected(AtKey(document, "object.name", "key \"object.name\" must name the policy"));
  }
  // A deletion names its policy; its rules are not looked at.
  const bool deletion = summary.type == kEventDeleted;
  if (summary.module == kFileProtectModuleName) {
    auto parsed = ParseFileHostPolicyEvent(document);
    if (!parsed) return std::unexpected(FromParse(document, parsed.error()));
    // For a deletion only the path finding is discarded. The document must still parse as a policy
    // of its module, so a parse error above is reported for deletions as well.
    if (auto bad = BadPath(document, PathsOf(parsed->Object), false); bad && !deletion) return std::unexpected(*bad);
  } else if (summary.module == kRansomwareModuleName) {
    auto parsed = ParseRansomwareHostPolicyEvent(document);
    if (!parsed) return std::unexpected(FromParse(document, parsed.error()));
    // An empty decoy directory plants nothing and is let be.
    if (auto bad = BadPath(document, PathsOf(parsed->Object), true); bad && !deletion) return std::unexpected(*bad);
  } else {
    // No parser is chosen for another module name, an empty one included, so the document is
    // refused here.
    return std::unexpected(AtKey(
        document, "object.module",
        fmt::format("key \"object.module\" must be \"access_control\" or \"ransomware\", not \"{}\"", summary.module)));
  }
  return summary;
}

}  // namespace vexa::cli
