#include "types/policy.h"

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <variant>

#include "common/json_writer.h"

namespace vexa {
namespace {

// ---------------------------------------------------------------------------
// Field lists. Each record names its keys once, in writing order, with the
// rule for leaving a key out; the reader and the writer both walk these lists.

enum class Omit { kNever, kWhenEmpty };
constexpr Omit kAlways = Omit::kNever;
constexpr Omit kIfSet = Omit::kWhenEmpty;

template <class T, class U>
concept Like = std::same_as<std::remove_const_t<T>, U>;

template <class E>
concept Envelope =
    Like<E, VexaSecurityPolicyEventBase> || Like<E, VexaFileHostPolicyEvent> || Like<E, VexaRansomwareHostPolicyEvent>;

// The header's keys; `r` is the header or a record derived from it.
void DescribeHeader(auto& r, auto&& visit) {
  visit("name", r.Name, kAlways);
  visit("module", r.Module, kAlways);
  visit("severity", r.Severity, kAlways);
  visit("tags", r.Tags, kIfSet);
  visit("message", r.Message, kIfSet);
  visit("action", r.Action, kIfSet);
}

void Describe(Like<VexaSecurityPolicyBase> auto& r, auto&& visit) { DescribeHeader(r, visit); }

void Describe(Like<MatchSourceType> auto& r, auto&& visit) { visit("subPath", r.Path, kIfSet); }

void Describe(Like<FilePathType> auto& r, auto&& visit) {
  visit("objPath", r.Path, kAlways);
  visit("mode", r.Mode, kIfSet);
  visit("readOnly", r.ReadOnly, kIfSet);
  visit("ownerOnly", r.OwnerOnly, kIfSet);
  visit("fromSource", r.FromSource, kIfSet);
  visit("severity", r.Severity, kIfSet);
  visit("tags", r.Tags, kIfSet);
  visit("message", r.Message, kIfSet);
  visit("action", r.Action, kIfSet);
}

void Describe(Like<Path> auto& r, auto&& visit) {
  visit("path", r.Path, kAlways);
  visit("mode", r.Mode, kIfSet);
  visit("desc", r.Desc, kIfSet);
  visit("action", r.Action, kIfSet);
}

void Describe(Like<FilePreType> auto& r, auto&& visit) {
  visit("switch-on", r.Switch, kAlways);
  visit("rules", r.Paths, kIfSet);
}

void Describe(Like<ProcessProtectType> auto& r, auto&& visit) {
  visit("path", r.Path, kAlways);
  visit("mode", r.Mode, kIfSet);
  visit("desc", r.Desc, kIfSet);
  visit("action", r.Action, kIfSet);
}

void Describe(Like<ProcessBlackType> auto& r, auto&& visit) {
  visit("path", r.Path, kAlways);
  visit("desc", r.Desc, kIfSet);
  visit("action", r.Action, kIfSet);
}

void Describe(Like<FileDirectoryType> auto& r, auto&& visit) {
  visit("dir", r.Directory, kAlways);
  visit("readOnly", r.ReadOnly, kIfSet);
  visit("recursive", r.Recursive, kIfSet);
  visit("ownerOnly", r.OwnerOnly, kIfSet);
  visit("fromSource", r.FromSource, kIfSet);
  visit("severity", r.Severity, kIfSet);
  visit("tags", r.Tags, kIfSet);
  visit("message", r.Message, kIfSet);
  visit("action", r.Action, kIfSet);
}

void Describe(Like<FilePatternType> auto& r, auto&& visit) {
  visit("pattern", r.Pattern, kAlways);
  visit("readOnly", r.ReadOnly, kIfSet);
  visit("ownerOnly", r.OwnerOnly, kIfSet);
  visit("severity", r.Severity, kIfSet);
  visit("tags", r.Tags, kIfSet);
  visit("message", r.Message, kIfSet);
  visit("action", r.Action, kIfSet);
}

void Describe(Like<VexaFileHostSecurityPolicy> auto& r, auto&& visit) {
  DescribeHeader(r, visit);
  visit("fileProtectList", r.MatchPaths, kIfSet);
  visit("preFileList", r.MatchPrePaths, kAlways);
  visit("processProtectList", r.MatchProcessProtect, kIfSet);
  visit("processBlackList", r.MatchProcessBlack, kIfSet);
  visit("matchDirectories", r.MatchDirectories, kIfSet);
  visit("matchPatterns", r.MatchPatterns, kIfSet);
}

void Describe(Like<WannaCryDirType> auto& r, auto&& visit) { visit("dir", r.Dir, kIfSet); }

void Describe(Like<WannaCryWhiteListType> auto& r, auto&& visit) { visit("path", r.Path, kIfSet); }

void Describe(Like<VexaRansomwareHostSecurityPolicy> auto& r, auto&& visit) {
  DescribeHeader(r, visit);
  visit("switch-on", r.SwitchOn, kIfSet);
  visit("kill-process", r.KillProcess, kIfSet);
  visit("decoyFileDir", r.DecoyFileDir, kIfSet);
  visit("whiteList", r.WhiteList, kIfSet);
}

// Envelopes are only read.
void Describe(Envelope auto& r, auto&& visit) {
  visit("type", r.Type, kAlways);
  visit("object", r.Object, kAlways);
}

template <class T>
inline constexpr bool kIsList = false;
template <class T>
inline constexpr bool kIsList<std::vector<T>> = true;

// ---------------------------------------------------------------------------
// The parsed document: a tree in one vector that keeps object members in
// document order, duplicates included, with every key and string in one
// character buffer.

enum class Kind : std::uint8_t { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// As deep as a common JSON decoder goes; deeper text is refused.
constexpr std::size_t kMaxDepth = 10000;

struct Span {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

struct Node {
  Kind kind = Kind::Null;
  bool boolean = false;
  Span key;   // the member name when the parent is an object
  Span text;  // a string's characters, or a non-integer number as written
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  std::uint32_t first = kNone;  // first child of an array or object
  std::uint32_t next = kNone;   // next child of the same parent
};

struct Tree {
  std::vector<Node> nodes;  // nodes[0] is the document's value
  std::string chars;

  std::string_view View(Span s) const { return std::string_view(chars).substr(s.offset, s.size); }
};

// Receives the parser's events and appends nodes.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  explicit TreeBuilder(Tree& tree) : tree_(tree) {}

  bool null() {
    Add(Kind::Null);
    return true;
  }
  bool boolean(bool value) {
    Add(Kind::Bool).boolean = value;
    return true;
  }
  bool number_integer(json::number_integer_t value) {
    Add(Kind::Integer).integer = value;
    return true;
  }
  bool number_unsigned(json::number_unsigned_t value) {
    Add(Kind::Unsigned).unsigned_integer = value;
    return true;
  }
  // Fractions, exponents and integers beyond 64 bits; kept as written.
  bool number_float(json::number_float_t, const json::string_t& written) {
    Span text = Keep(written);
    Add(Kind::Float).text = text;
    return true;
  }
  bool string(json::string_t& value) {
    Span text = Keep(value);
    Add(Kind::String).text = text;
    return true;
  }
  bool binary(json::binary_t&) { return false; }  // never produced from JSON text
  bool key(json::string_t& name) {
    key_ = Keep(name);
    return true;
  }
  bool start_object(std::size_t) { return Open(Kind::Object); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Kind::Array); }
  bool end_array() { return Close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The library's text reads "[json.exception.parse_error.101] parse error at
    // line 1, column 2: ..."; keep what follows the bracket, and not too much of
    // the document that it may quote.
    constexpr std::size_t kMaxDetail = 200;
    std::string_view detail = e.what();
    if (auto end = detail.find("] "); end != std::string_view::npos) detail.remove_prefix(end + 2);
    // 406: a number beyond the range of a double, which the library refuses
    // even where the value would be ignored.
    error_ = e.id == 406 ? "the policy document holds a number too large to read: "
                         : "the policy document is not valid JSON: ";
    error_.append(detail.substr(0, kMaxDetail));
    if (detail.size() > kMaxDetail) error_ += "...";
    return false;
  }

  std::string TakeError() { return std::move(error_); }

 private:
  Span Keep(std::string_view text) {
    Span span{static_cast<std::uint32_t>(tree_.chars.size()), static_cast<std::uint32_t>(text.size())};
    tree_.chars.append(text);
    return span;
  }

  Node& Add(Kind kind) {
    const auto id = static_cast<std::uint32_t>(tree_.nodes.size());
    Node& node = tree_.nodes.emplace_back();
    node.kind = kind;
    if (!open_.empty()) {
      auto& [parent_id, last] = open_.back();
      Node& parent = tree_.nodes[parent_id];
      if (parent.kind == Kind::Object) node.key = key_;
      (last == kNone ? parent.first : tree_.nodes[last].next) = id;
      last = id;
    }
    return node;
  }

  bool Open(Kind kind) {
    if (open_.size() == kMaxDepth) {
      error_ = "the policy document nests deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    Add(kind);
    open_.emplace_back(static_cast<std::uint32_t>(tree_.nodes.size() - 1), kNone);
    return true;
  }

  bool Close() {
    open_.pop_back();
    return true;
  }

  Tree& tree_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> open_;  // {container, its last child}
  Span key_;
  std::string error_;
};

int Hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// A record decoder reads every string, whatever bytes it holds: ill-formed
// UTF-8 inside a string becomes U+FFFD (one per byte that starts no
// well-formed sequence, as the writer escapes them), and so does a \u escape
// of a surrogate without its partner. The parser refuses both, so they are
// replaced in a copy, made only when there is something to replace. Returns
// whether `out` holds that copy.
bool ReplaceUnreadableText(std::string_view doc, std::string& out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(doc.data());
  std::size_t i = 0;
  std::size_t copied = 0;  // doc[copied, i) is still to be copied
  bool changed = false;
  auto replace = [&](std::size_t length, std::string_view with) {
    if (!changed) out.reserve(doc.size() + doc.size() / 4);
    changed = true;
    out.append(doc.substr(copied, i - copied));
    out.append(with);
    i += length;
    copied = i;
  };
  bool in_string = false;
  while (i < doc.size()) {
    const unsigned char c = bytes[i];
    if (c == '"') {
      in_string = !in_string;
      ++i;
    } else if (in_string && c == '\\') {
      const int unit = i + 1 < doc.size() && doc[i + 1] == 'u' ? Hex4(doc, i + 2) : -1;
      const bool high = unit >= 0xD800 && unit <= 0xDBFF;
      const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
      if (high && doc.substr(i + 6, 2) == "\\u") {
        const int next = Hex4(doc, i + 8);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          i += 12;  // a well-formed pair
          continue;
        }
      }
      if (high || low) {
        replace(6, "\\ufffd");
      } else {
        i += 2;  // any other escape; the parser checks it
      }
    } else if (!in_string || c < 0x80) {
      ++i;
    } else if (std::size_t length = json::Utf8SequenceLength(bytes + i, doc.size() - i); length != 0) {
      i += length;
    } else {
      replace(1, "\xEF\xBF\xBD");
    }
  }
  if (changed) out.append(doc.substr(std::min(copied, doc.size())));
  return changed;
}

Result<> BuildTree(std::string_view document, Tree& tree) {
  std::string replaced;
  if (ReplaceUnreadableText(document, replaced)) document = replaced;
  if (document.size() >= kNone) return Fail("the policy document is larger than 4 GiB");
  tree.chars.reserve(document.size());
  TreeBuilder builder(tree);
  const char* begin = document.data();
  if (!nlohmann::json::sax_parse(begin, begin + document.size(), &builder)) return Fail(builder.TakeError());
  return {};
}

// ---------------------------------------------------------------------------
// Reading the tree into records.

// Whether a document's key names `key`: ASCII letters match without regard to
// case, and U+017F and U+212A match "s" and "k", as Unicode case folding has
// it; every other byte must be equal.
bool SameKey(std::string_view name, std::string_view key) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::size_t i = 0;
  for (char want : key) {
    if (i == name.size()) return false;
    char got = name[i];
    std::size_t step = 1;
    if (name.substr(i, 2) == "\xC5\xBF") {
      got = 's';
      step = 2;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
      got = 'k';
      step = 3;
    }
    if (lower(got) != lower(want)) return false;
    i += step;
  }
  return i == name.size();
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "a boolean";
    case Kind::Integer:
    case Kind::Unsigned:
    case Kind::Float:
      return "a number";
    case Kind::String:
      return "a string";
    case Kind::Array:
      return "an array";
    case Kind::Object:
      return "an object";
  }
  return "a value";
}

class Reader {
 public:
  explicit Reader(const Tree& tree) : tree_(tree) {}

  // Reads node `id` into `out`: null leaves `out` as it is, a list is replaced,
  // an object's members are read into the record in document order.
  template <class T>
  bool Read(std::uint32_t id, T& out) {
    const Node& node = tree_.nodes[id];
    if (node.kind == Kind::Null) return true;
    if constexpr (std::is_same_v<T, std::string>) {
      if (node.kind != Kind::String) return Refuse("a string", KindName(node.kind));
      out.assign(tree_.View(node.text));
    } else if constexpr (std::is_same_v<T, bool>) {
      if (node.kind != Kind::Bool) return Refuse("true or false", KindName(node.kind));
      out = node.boolean;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      return ReadInteger(node, out);
    } else if constexpr (kIsList<T>) {
      if (node.kind != Kind::Array) return Refuse("an array", KindName(node.kind));
      out.clear();
      std::size_t index = 0;
      for (auto child = node.first; child != kNone; child = tree_.nodes[child].next) {
        path_.emplace_back(index++);
        if (!Read(child, out.emplace_back())) return false;
        path_.pop_back();
      }
    } else {
      if (node.kind != Kind::Object) return Refuse("an object", KindName(node.kind));
      for (auto member = node.first; member != kNone; member = tree_.nodes[member].next) {
        if (!ReadMember(member, out)) return false;
      }
    }
    return true;
  }

  std::string TakeError() { return std::move(error_); }

 private:
  template <class T>
  bool ReadMember(std::uint32_t member, T& record) {
    const std::string_view name = tree_.View(tree_.nodes[member].key);
    bool matched = false;
    bool ok = true;
    Describe(record, [&](std::string_view key, auto& field, Omit) {
      if (matched || !SameKey(name, key)) return;
      matched = true;
      path_.emplace_back(key);
      ok = Read(member, field);
      if (ok) path_.pop_back();
    });
    return ok;  // unknown keys are passed over
  }

  bool ReadInteger(const Node& node, std::int64_t& out) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    switch (node.kind) {
      case Kind::Integer:
        out = node.integer;
        return true;
      case Kind::Unsigned:
        if (node.unsigned_integer > kMax) {
          return Refuse("an integer within 64 bits", std::to_string(node.unsigned_integer));
        }
        out = static_cast<std::int64_t>(node.unsigned_integer);
        return true;
      case Kind::Float: {
        constexpr std::size_t kMaxShown = 40;
        std::string written(tree_.View(node.text).substr(0, kMaxShown));
        if (node.text.size > kMaxShown) written += "...";
        const bool integral = written.find_first_of(".eE") == std::string::npos;
        return Refuse(integral ? "an integer within 64 bits" : "an integer", written);
      }
      default:
        return Refuse("an integer", KindName(node.kind));
    }
  }

  // Records the error for the value being read; always false.
  bool Refuse(std::string_view expected, std::string_view found) {
    if (path_.empty()) {
      error_ = "the policy document must be a JSON object, not ";
    } else {
      error_ = "key \"";
      for (std::size_t i = 0; i < path_.size(); ++i) {
        if (const auto* key = std::get_if<std::string_view>(&path_[i])) {
          if (i != 0) error_ += '.';
          error_ += *key;
        } else {
          error_ += '[' + std::to_string(std::get<std::size_t>(path_[i])) + ']';
        }
      }
      error_ += "\" must be ";
      error_ += expected;
      error_ += ", not ";
    }
    error_ += found;
    return false;
  }

  const Tree& tree_;
  std::vector<std::variant<std::string_view, std::size_t>> path_;  // keys and list positions
  std::string error_;
};

template <class T>
Result<T> ParseAs(std::string_view document) {
  Tree tree;
  if (auto built = BuildTree(document, tree); !built) return std::unexpected(std::move(built.error()));
  T out{};
  Reader reader(tree);
  if (!reader.Read(0, out)) return Fail(reader.TakeError());
  return out;
}

// ---------------------------------------------------------------------------
// Writing.

template <class T>
bool IsEmpty(const T& value) {
  if constexpr (requires { value.empty(); }) {
    return value.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == T{};
  } else {
    return false;  // a nested record is always written
  }
}

template <class T>
void Write(json::Writer& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    out.String(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.Bool(value);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    out.Int(value);
  } else if constexpr (kIsList<T>) {
    out.BeginArray();
    for (const auto& element : value) Write(out, element);
    out.EndArray();
  } else {
    out.BeginObject();
    Describe(value, [&](std::string_view key, const auto& field, Omit omit) {
      if (omit == Omit::kWhenEmpty && IsEmpty(field)) return;
      out.Key(key);
      Write(out, field);
    });
    out.EndObject();
  }
}

template <class T>
std::string WriteJson(const T& policy) {
  std::string text;
  json::Writer out(text);
  Write(out, policy);
  return text;
}

template <class T>
void DefaultActions(std::vector<T>& entries, const std::string& action) {
  for (auto& entry : entries) {
    if (entry.Action.empty()) entry.Action = action;
  }
}

}  // namespace

const VexaSecurityPolicyBase& PolicyHeader(const PolicyObject& policy) {
  return std::visit([](const auto& p) -> const VexaSecurityPolicyBase& { return p; }, policy);
}

Result<VexaSecurityPolicyEventBase> ParseSecurityPolicyEvent(std::string_view document) {
  return ParseAs<VexaSecurityPolicyEventBase>(document);
}

Result<VexaSecurityPolicyBase> ParseSecurityPolicyBase(std::string_view document) {
  return ParseAs<VexaSecurityPolicyBase>(document);
}

Result<VexaFileHostPolicyEvent> ParseFileHostPolicyEvent(std::string_view document) {
  return ParseAs<VexaFileHostPolicyEvent>(document);
}

Result<VexaFileHostSecurityPolicy> ParseFileHostSecurityPolicy(std::string_view document) {
  return ParseAs<VexaFileHostSecurityPolicy>(document);
}

Result<VexaRansomwareHostPolicyEvent> ParseRansomwareHostPolicyEvent(std::string_view document) {
  return ParseAs<VexaRansomwareHostPolicyEvent>(document);
}

Result<VexaRansomwareHostSecurityPolicy> ParseRansomwareHostSecurityPolicy(std::string_view document) {
  return ParseAs<VexaRansomwareHostSecurityPolicy>(document);
}

void ApplyFileActionDefaults(VexaFileHostSecurityPolicy& policy) {
  DefaultActions(policy.MatchPrePaths.Paths, policy.Action);
  DefaultActions(policy.MatchPaths, policy.Action);
  DefaultActions(policy.MatchProcessProtect, policy.Action);
  DefaultActions(policy.MatchProcessBlack, policy.Action);
}

std::string PolicyJson(const VexaFileHostSecurityPolicy& policy) { return WriteJson(policy); }

std::string PolicyJson(const VexaRansomwareHostSecurityPolicy& policy) { return WriteJson(policy); }

std::string PolicyJson(const PolicyObject& policy) {
  return std::visit([](const auto& p) { return WriteJson(p); }, policy);
}

}  // namespace vexa
