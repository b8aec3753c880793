// The document decoder of the sensor-tree reader: JSON text (RFC 8259) to
// LHMNode, in one pass over the bytes.
//
// It is its own JSON reader so that a document costs no more than its tree:
// the bytes are read where they lie, a string is decoded straight into the
// field that keeps it (or only checked, when nothing keeps it), and nothing
// else is buffered. The tree itself is bounded by kMaxNodes and kMaxJsonDepth.
#include <charconv>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "providers/gpu_lhm_ascii.h"
#include "providers/gpu_lhm_parse.h"

namespace kavro::providers::lhm {

LHMNode::~LHMNode() {
  if (Children.empty()) return;
  // Flatten instead of recursing: every node popped here hands its children
  // over before it dies, so no destructor below runs with grandchildren.
  std::vector<LHMNode> pending = std::move(Children);
  while (!pending.empty()) {
    LHMNode last = std::move(pending.back());
    pending.pop_back();
    for (LHMNode& c : last.Children) pending.push_back(std::move(c));
    last.Children.clear();
  }
}

namespace {

using ascii::equalsIgnoreCase;
using ascii::isDigit;
using ascii::isHexDigit;

enum class Field {
  kUnknown,
  kID,
  kText,
  kValue,
  kMin,
  kMax,
  kHardwareID,
  kSensorID,
  kType,
  kChildren,
  kImageURL  // read when it is a string, ignored otherwise as an unknown key
};

Field fieldOf(std::string_view key) {
  switch (key.size()) {
    case 2:
      if (equalsIgnoreCase(key, "id")) return Field::kID;
      break;
    case 3:
      if (equalsIgnoreCase(key, "min")) return Field::kMin;
      if (equalsIgnoreCase(key, "max")) return Field::kMax;
      break;
    case 4:
      if (equalsIgnoreCase(key, "text")) return Field::kText;
      if (equalsIgnoreCase(key, "type")) return Field::kType;
      break;
    case 5:
      if (equalsIgnoreCase(key, "value")) return Field::kValue;
      break;
    case 8:
      if (equalsIgnoreCase(key, "sensorid")) return Field::kSensorID;
      if (equalsIgnoreCase(key, "children")) return Field::kChildren;
      if (equalsIgnoreCase(key, "imageurl")) return Field::kImageURL;
      break;
    case 10:
      if (equalsIgnoreCase(key, "hardwareid")) return Field::kHardwareID;
      break;
    default:
      break;
  }
  return Field::kUnknown;
}

std::string* stringField(LHMNode& n, Field f) {
  switch (f) {
    case Field::kText:
      return &n.Text;
    case Field::kValue:
      return &n.Value;
    case Field::kMin:
      return &n.Min;
    case Field::kMax:
      return &n.Max;
    case Field::kHardwareID:
      return &n.HardwareID;
    case Field::kSensorID:
      return &n.SensorID;
    case Field::kType:
      return &n.Type;
    case Field::kImageURL:
      return &n.ImageURL;
    default:
      return nullptr;
  }
}

bool isStringField(Field f) {
  return f != Field::kUnknown && f != Field::kID && f != Field::kChildren;
}

const char* wantOf(Field f) {
  switch (f) {
    case Field::kID:
      return "an integer";
    case Field::kChildren:
      return "an array";
    default:
      return "a string";
  }
}

// The tree side: what each JSON value means where it stands. Each event
// returns false once the document has failed; error() then says why.
//
// An element of a Children list gets its node only when something in it
// would make the node differ from an empty one (a text, a non-zero id, a
// child that itself got a node), so {} and null elements cost nothing.
// Every node made is counted; one beyond kMaxNodes ends the document.
class TreeBuilder {
 public:
  explicit TreeBuilder(LHMNode& root) : root_(root) {}

  const std::string& error() const { return error_; }
  void fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
  }

  bool null() {
    if (skipDepth_ > 0) return true;
    if (frames_.empty()) return true;  // a null document decodes to an empty root
    Frame& top = frames_.back();
    if (top.isArray) return true;  // an empty element, left out
    if (pending_ == Field::kChildren && top.node != nullptr) top.node->Children.clear();
    return true;
  }
  bool boolean() { return scalar("a boolean"); }
  bool integer(int64_t v) {
    if (!expectsID()) return scalar("a number");
    return setID(v);
  }
  bool unsignedInteger(uint64_t v) {
    if (!expectsID()) return scalar("a number");
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return typeError("a number out of range");
    }
    return setID(static_cast<int64_t>(v));
  }
  bool floating() { return scalar("a number"); }

  // A string value is next, empty or not: `dst` gets the string that keeps
  // it, or null when it is only to be checked.
  bool stringValue(bool empty, std::string*& dst) {
    dst = nullptr;
    if (skipDepth_ > 0) return true;
    if (frames_.empty() || frames_.back().isArray) return scalar("a string");
    if (!isStringField(pending_)) return scalar("a string");
    LHMNode* n = frames_.back().node;
    if (n == nullptr) {
      if (empty) return true;  // the field stays as empty as it is
      if ((n = materialize()) == nullptr) return false;
    }
    dst = stringField(*n, pending_);
    return true;
  }

  bool startObject() {
    if (!enter()) return false;
    if (skipDepth_ > 0) return ++skipDepth_, true;
    if (frames_.empty()) {
      frames_.push_back({&root_, false});
      return true;
    }
    Frame& top = frames_.back();
    if (top.isArray) {
      frames_.push_back({nullptr, false});  // its node comes with its first content
      return true;
    }
    if (ignored()) return ++skipDepth_, true;
    return typeError("an object");
  }

  // `key` is empty for a key too long to be one of ours.
  void key(std::string_view key) {
    if (skipDepth_ > 0) return;
    pending_ = fieldOf(key);
    if (pending_ != Field::kUnknown) key_ = key;
  }

  void endObject() {
    --depth_;
    if (skipDepth_ > 0) {
      --skipDepth_;
      return;
    }
    frames_.pop_back();
  }

  bool startArray() {
    if (!enter()) return false;
    if (skipDepth_ > 0) return ++skipDepth_, true;
    if (frames_.empty()) return typeError("an array");
    Frame& top = frames_.back();
    if (top.isArray) return typeError("an array");
    if (ignored()) return ++skipDepth_, true;
    if (pending_ != Field::kChildren) return typeError("an array");
    // A repeated key replaces the earlier list.
    if (top.node != nullptr) top.node->Children.clear();
    frames_.push_back({top.node, true});
    return true;
  }

  void endArray() {
    --depth_;
    if (skipDepth_ > 0) {
      --skipDepth_;
      return;
    }
    frames_.pop_back();
  }

 private:
  struct Frame {
    // The node being filled; null while an element of a Children list has
    // had nothing to put into it (and for the list of such an element).
    LHMNode* node;
    bool isArray;  // inside node's "Children" list rather than its object
  };

  // Keys whose values are skipped: unknown ones, and an ImageURL that is not
  // a string (the tree's shape never depended on it).
  bool ignored() const { return pending_ == Field::kUnknown || pending_ == Field::kImageURL; }

  bool expectsID() const {
    return skipDepth_ == 0 && !frames_.empty() && !frames_.back().isArray && pending_ == Field::kID;
  }

  bool setID(int64_t v) {
    LHMNode* n = frames_.back().node;
    if (n == nullptr) {
      if (v == 0) return true;
      if ((n = materialize()) == nullptr) return false;
    }
    n->ID = v;
    return true;
  }

  // Gives every open element that has no node yet its node, outermost
  // first, each appended to the Children of the node above it. Null (and the
  // error set) when that would make the document hold more than kMaxNodes.
  LHMNode* materialize() {
    std::size_t i = frames_.size();
    while (i > 0 && frames_[i - 1].node == nullptr) --i;
    for (; i < frames_.size(); ++i) {
      Frame& f = frames_[i];
      if (f.isArray) {
        f.node = frames_[i - 1].node;
        continue;
      }
      if (nodes_ == kMaxNodes) {
        fail("the document holds more than " + std::to_string(kMaxNodes) + " nodes");
        return nullptr;
      }
      ++nodes_;
      f.node = &frames_[i - 1].node->Children.emplace_back();
    }
    return frames_.back().node;
  }

  bool enter() {
    if (++depth_ > kMaxJsonDepth) {
      fail("exceeded max depth");
      return false;
    }
    return true;
  }

  // A scalar outside a known field is fine; anywhere else it is a type error.
  bool scalar(const char* what) {
    if (skipDepth_ > 0) return true;
    if (!frames_.empty() && !frames_.back().isArray && ignored()) return true;
    return typeError(what);
  }

  bool typeError(const char* got) {
    if (frames_.empty()) {
      fail(std::string("the document is ") + got + ", want an object");
    } else if (frames_.back().isArray) {
      fail(std::string("an element of \"Children\" is ") + got + ", want an object");
    } else {
      fail("\"" + key_ + "\" holds " + got + ", want " + wantOf(pending_));
    }
    return false;
  }

  LHMNode& root_;
  std::vector<Frame> frames_;
  Field pending_ = Field::kUnknown;
  std::string key_;
  std::size_t skipDepth_ = 0;
  std::size_t depth_ = 0;
  std::size_t nodes_ = 1;  // the root
  std::string error_;
};

// The JSON side: RFC 8259 text, strictly (no comments, no trailing commas,
// nothing after the value but white space); a UTF-8 byte order mark may
// lead. Strings must be well-formed UTF-8 and escape sequences must pair
// their surrogates. A number that does not fit a double is an error. Events
// go to the builder in document order; nesting is tracked in a stack whose
// depth the builder bounds.
class JsonReader {
 public:
  JsonReader(std::string_view in, TreeBuilder& out) : in_(in), out_(out) {}

  bool run() {
    if (in_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    if (!value()) return false;
    skipSpace();
    if (pos_ != in_.size()) return syntax("data after the document");
    return true;
  }

 private:
  enum class Open : char { kObject, kArray };

  // One value and, for objects and arrays, everything inside, without
  // recursion.
  bool value() {
    for (;;) {
      skipSpace();
      if (atEnd()) return syntax("unexpected end of input");
      bool closed = false;  // a value is complete: look for what follows it
      switch (in_[pos_]) {
        case '{':
          ++pos_;
          if (!out_.startObject()) return false;
          skipSpace();
          if (peek('}')) {
            ++pos_;
            out_.endObject();
            closed = true;
            break;
          }
          open_.push_back(Open::kObject);
          if (!member()) return false;
          continue;
        case '[':
          ++pos_;
          if (!out_.startArray()) return false;
          skipSpace();
          if (peek(']')) {
            ++pos_;
            out_.endArray();
            closed = true;
            break;
          }
          open_.push_back(Open::kArray);
          continue;
        case '"':
          if (!stringValue()) return false;
          closed = true;
          break;
        case 't':
          if (!literal("true") || !out_.boolean()) return false;
          closed = true;
          break;
        case 'f':
          if (!literal("false") || !out_.boolean()) return false;
          closed = true;
          break;
        case 'n':
          if (!literal("null") || !out_.null()) return false;
          closed = true;
          break;
        default:
          if (in_[pos_] == '-' || isDigit(in_[pos_])) {
            if (!number()) return false;
            closed = true;
            break;
          }
          return syntax("unexpected character");
      }
      // After a complete value: a separator and the next value, or the
      // closing of one or more containers.
      while (closed) {
        if (open_.empty()) return true;
        skipSpace();
        if (atEnd()) return syntax("unexpected end of input");
        const char c = in_[pos_];
        if (open_.back() == Open::kObject) {
          if (c == ',') {
            ++pos_;
            if (!member()) return false;
            closed = false;
          } else if (c == '}') {
            ++pos_;
            open_.pop_back();
            out_.endObject();
          } else {
            return syntax("expected ',' or '}'");
          }
        } else {
          if (c == ',') {
            ++pos_;
            closed = false;
          } else if (c == ']') {
            ++pos_;
            open_.pop_back();
            out_.endArray();
          } else {
            return syntax("expected ',' or ']'");
          }
        }
      }
    }
  }

  // A key and its colon; the member's value follows.
  bool member() {
    skipSpace();
    if (!peek('"')) return syntax("expected a string key");
    std::size_t rawEnd = 0;
    if (!findStringEnd(rawEnd)) return false;
    // Our keys are at most 10 characters; escaped, at most 6 bytes each.
    constexpr std::size_t kLongestKey = 60;
    if (rawEnd - pos_ - 1 <= kLongestKey) {
      keyBuf_.clear();
      if (!string(rawEnd, &keyBuf_)) return false;
      out_.key(keyBuf_);
    } else {
      if (!string(rawEnd, nullptr)) return false;
      out_.key({});
    }
    skipSpace();
    if (!peek(':')) return syntax("expected ':'");
    ++pos_;
    return true;
  }

  bool stringValue() {
    std::size_t rawEnd = 0;
    if (!findStringEnd(rawEnd)) return false;
    std::string* dst = nullptr;
    if (!out_.stringValue(rawEnd == pos_ + 1, dst)) return false;
    if (dst != nullptr) {
      dst->clear();
      dst->shrink_to_fit();
      dst->reserve(rawEnd - pos_ - 1);  // decoded text is never longer
    }
    return string(rawEnd, dst);
  }

  // The index of the closing quote of the string that starts at pos_.
  bool findStringEnd(std::size_t& end) {
    for (std::size_t i = pos_ + 1; i < in_.size(); ++i) {
      if (in_[i] == '\\') {
        ++i;
      } else if (in_[i] == '"') {
        end = i;
        return true;
      }
    }
    pos_ = in_.size();
    return syntax("unexpected end of input in a string");
  }

  // Checks the string from pos_ to its closing quote at `end`, decoding it
  // into `dst` unless that is null; leaves pos_ after the quote.
  bool string(std::size_t end, std::string* dst) {
    std::size_t i = pos_ + 1;
    while (i < end) {
      // A run of bytes that stand for themselves.
      const std::size_t runStart = i;
      while (i < end) {
        const auto c = static_cast<unsigned char>(in_[i]);
        if (c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++i;
          continue;
        }
        const std::size_t n = utf8Length(i, end);
        if (n == 0) {
          pos_ = i;
          return syntax("invalid UTF-8 in a string");
        }
        i += n;
      }
      if (dst != nullptr && i > runStart) dst->append(in_.data() + runStart, i - runStart);
      if (i == end) break;
      if (static_cast<unsigned char>(in_[i]) < 0x20) {
        pos_ = i;
        return syntax("control character in a string");
      }
      // An escape sequence.
      const char e = in_[i + 1];  // findStringEnd saw that one follows
      char plain = 0;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          plain = e;
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u':
          break;
        default:
          pos_ = i;
          return syntax("invalid escape in a string");
      }
      if (e != 'u') {
        if (dst != nullptr) dst->push_back(plain);
        i += 2;
        continue;
      }
      char32_t cp = 0;
      if (!hex4(i + 2, end, cp)) {
        pos_ = i;
        return syntax("invalid \\u escape in a string");
      }
      i += 6;
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        pos_ = i - 6;
        return syntax("unpaired surrogate in a string");
      }
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        char32_t low = 0;
        if (i + 1 >= end || in_[i] != '\\' || in_[i + 1] != 'u' || !hex4(i + 2, end, low) ||
            low < 0xDC00 || low > 0xDFFF) {
          pos_ = i - 6;
          return syntax("unpaired surrogate in a string");
        }
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 6;
      }
      if (dst != nullptr) appendUtf8(*dst, cp);
    }
    pos_ = end + 1;
    return true;
  }

  bool hex4(std::size_t at, std::size_t end, char32_t& cp) const {
    if (at + 4 > end) return false;
    cp = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = in_[k];
      if (!isHexDigit(c)) return false;
      const int d = isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      cp = cp * 16 + static_cast<char32_t>(d);
    }
    return true;
  }

  static void appendUtf8(std::string& s, char32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // The length of the well-formed UTF-8 sequence (RFC 3629) of two to four
  // bytes at i, 0 when there is none: no overlong forms, no surrogates,
  // nothing above U+10FFFF.
  std::size_t utf8Length(std::size_t i, std::size_t end) const {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(in_[k]); };
    auto tail = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
      return k < end && at(k) >= lo && at(k) <= hi;
    };
    const unsigned c = at(i);
    if (c >= 0xC2 && c <= 0xDF) return tail(i + 1) ? 2 : 0;
    if (c == 0xE0) return tail(i + 1, 0xA0) && tail(i + 2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      return tail(i + 1) && tail(i + 2) ? 3 : 0;
    }
    if (c == 0xED) return tail(i + 1, 0x80, 0x9F) && tail(i + 2) ? 3 : 0;
    if (c == 0xF0) return tail(i + 1, 0x90) && tail(i + 2) && tail(i + 3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return tail(i + 1) && tail(i + 2) && tail(i + 3) ? 4 : 0;
    if (c == 0xF4) return tail(i + 1, 0x80, 0x8F) && tail(i + 2) && tail(i + 3) ? 4 : 0;
    return 0;
  }

  // number = [ "-" ] int [ frac ] [ exp ]. One without fraction and exponent
  // that fits 64 bits is an integer, signed when negative; any other is a
  // float, and one too large for a double fails the document.
  bool number() {
    const std::size_t start = pos_;
    const bool negative = in_[pos_] == '-';
    if (negative) ++pos_;
    if (atEnd() || !isDigit(in_[pos_])) return syntax("invalid number");
    const std::size_t intStart = pos_;
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      while (!atEnd() && isDigit(in_[pos_])) ++pos_;
    }
    const std::size_t intEnd = pos_;
    bool integral = true;
    if (peek('.')) {
      integral = false;
      ++pos_;
      if (atEnd() || !isDigit(in_[pos_])) return syntax("invalid number");
      while (!atEnd() && isDigit(in_[pos_])) ++pos_;
    }
    if (peek('e') || peek('E')) {
      integral = false;
      ++pos_;
      if (peek('+') || peek('-')) ++pos_;
      if (atEnd() || !isDigit(in_[pos_])) return syntax("invalid number");
      while (!atEnd() && isDigit(in_[pos_])) ++pos_;
    }
    if (integral) {
      uint64_t v = 0;
      const auto [p, ec] = std::from_chars(in_.data() + intStart, in_.data() + intEnd, v);
      if (ec == std::errc()) {
        if (!negative) return out_.unsignedInteger(v);
        constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
        if (v < kMinMagnitude) return out_.integer(-static_cast<int64_t>(v));
        if (v == kMinMagnitude) return out_.integer(std::numeric_limits<int64_t>::min());
      }
      // Beyond 64 bits: read as a float, like any other number.
    }
    if (overflows(start, pos_)) {
      pos_ = start;
      return syntax("number too large for a double");
    }
    return out_.floating();
  }

  // Whether the number text [from, to) lies beyond the largest double.
  bool overflows(std::size_t from, std::size_t to) const {
    double d = 0;
    const auto [p, ec] = std::from_chars(in_.data() + from, in_.data() + to, d);
    if (ec != std::errc::result_out_of_range) return false;
    // Out of range is also what a number too close to zero gives; the place
    // of its first significant digit tells the two apart.
    long long lead = 0;  // decimal exponent of the first significant digit
    bool seen = false;
    long long digits = 0;  // digits read of the mantissa before the point
    std::size_t i = from;
    if (in_[i] == '-') ++i;
    for (; i < to && isDigit(in_[i]); ++i, ++digits) {
      if (!seen && in_[i] != '0') {
        seen = true;
        lead = -digits;  // completed below with the count before the point
      }
    }
    if (seen) {
      lead += digits - 1;
    } else if (i < to && in_[i] == '.') {
      long long place = 0;
      for (++i; i < to && isDigit(in_[i]); ++i) {
        --place;
        if (!seen && in_[i] != '0') {
          seen = true;
          lead = place;
        }
      }
    }
    if (!seen) return false;  // zero, whatever its exponent
    while (i < to && in_[i] != 'e' && in_[i] != 'E') ++i;
    long long exp = 0;
    if (i < to) {
      ++i;
      const bool neg = in_[i] == '-';
      if (in_[i] == '+' || in_[i] == '-') ++i;
      for (; i < to; ++i) {
        if (exp < 1'000'000) exp = exp * 10 + (in_[i] - '0');
      }
      if (neg) exp = -exp;
    }
    return lead + exp > 0;
  }

  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return syntax("invalid literal");
    pos_ += word.size();
    return true;
  }

  void skipSpace() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  bool atEnd() const { return pos_ >= in_.size(); }
  bool peek(char c) const { return pos_ < in_.size() && in_[pos_] == c; }

  bool syntax(const char* what) {
    out_.fail("invalid JSON at byte " + std::to_string(pos_) + ": " + what);
    return false;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  TreeBuilder& out_;
  std::vector<Open> open_;
  std::string keyBuf_;
};

}  // namespace

Result<LHMNode> decodeSensorTree(std::string_view json) {
  LHMNode root;
  TreeBuilder builder(root);
  bool ok = false;
  try {
    ok = JsonReader(json, builder).run();
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
  if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return root;
}

}  // namespace kavro::providers::lhm
