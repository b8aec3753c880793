// The document decoder of the sensor-tree reader: JSON text to LHMNode.
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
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

// Reads the document straight into LHMNode values through nlohmann's SAX
// interface: no intermediate DOM, and values under unknown keys (ImageURL,
// RawValue, ...) are skipped without being stored.
//
// What a document costs is bounded by its size: strings are moved, not
// copied, out of the lexer; an element of a Children list gets its node only
// when something in it would make the node differ from an empty one (a text,
// a non-zero id, a child that itself got a node), so {} and null elements
// cost nothing; every node that is made is counted, and one beyond kMaxNodes
// ends the document.
class TreeReader {
 public:
  using json = nlohmann::json;

  explicit TreeReader(LHMNode& root) : root_(root) {}

  const std::string& error() const { return error_; }

  bool null() {
    if (skipDepth_ > 0) return true;
    if (frames_.empty()) return true;  // a null document decodes to an empty root
    Frame& top = frames_.back();
    if (top.isArray) return true;  // an empty element, dropped
    if (pending_ == Field::kChildren && top.node != nullptr) top.node->Children.clear();
    return true;
  }
  bool boolean(bool) { return scalar("a boolean"); }
  bool number_integer(json::number_integer_t v) {
    if (!expectsID()) return scalar("a number");
    return setID(v);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (!expectsID()) return scalar("a number");
    if (v > static_cast<json::number_unsigned_t>(std::numeric_limits<int64_t>::max())) {
      return typeError("a number out of range");
    }
    return setID(static_cast<int64_t>(v));
  }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar("a number"); }
  bool binary(json::binary_t&) { return scalar("binary data"); }

  bool string(json::string_t& v) {
    if (skipDepth_ > 0) return true;
    if (frames_.empty() || frames_.back().isArray) return scalar("a string");
    if (!isStringField(pending_)) return scalar("a string");
    LHMNode* n = frames_.back().node;
    if (n == nullptr) {
      if (v.empty()) return true;  // the field stays as empty as it is
      if ((n = materialize()) == nullptr) return false;
    }
    *stringField(*n, pending_) = std::move(v);
    return true;
  }

  bool start_object(std::size_t) {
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

  bool key(json::string_t& k) {
    if (skipDepth_ > 0) return true;
    pending_ = fieldOf(k);
    if (pending_ != Field::kUnknown) key_ = k;
    return true;
  }

  bool end_object() {
    --depth_;
    if (skipDepth_ > 0) return --skipDepth_, true;
    frames_.pop_back();
    return true;
  }

  bool start_array(std::size_t) {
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

  bool end_array() {
    --depth_;
    if (skipDepth_ > 0) return --skipDepth_, true;
    frames_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

 private:
  struct Frame {
    // The node being filled; null while an element of a Children list has
    // had nothing to put into it (and for the list of such an element).
    LHMNode* node;
    bool isArray;  // inside node's "Children" list rather than its object
  };

  static bool isStringField(Field f) {
    return f != Field::kUnknown && f != Field::kID && f != Field::kChildren;
  }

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
        error_ = "the document holds more than " + std::to_string(kMaxNodes) + " nodes";
        return nullptr;
      }
      ++nodes_;
      f.node = &frames_[i - 1].node->Children.emplace_back();
    }
    return frames_.back().node;
  }

  bool enter() {
    if (++depth_ > kMaxJsonDepth) {
      error_ = "exceeded max depth";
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
      error_ = std::string("the document is ") + got + ", want an object";
    } else if (frames_.back().isArray) {
      error_ = std::string("an element of \"Children\" is ") + got + ", want an object";
    } else {
      error_ = "\"" + key_ + "\" holds " + got + ", want " + wantOf(pending_);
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

}  // namespace

Result<LHMNode> decodeSensorTree(std::string_view json) {
  LHMNode root;
  TreeReader reader(root);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(json.data(), json.data() + json.size(), &reader);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!ok) return fail(reader.error().empty() ? std::string("invalid JSON") : reader.error());
  return root;
}

}  // namespace kavro::providers::lhm
