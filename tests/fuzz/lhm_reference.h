// The sensor-tree decoder as it was before the agent read JSON itself: the
// same rules on nlohmann's SAX parser, which keeps every element of Children
// (null and {} as empty nodes) and has no node limit. fuzz_gpu holds the
// agent's decoder against it.
#pragma once

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "providers/gpu_lhm_ascii.h"
#include "providers/gpu_lhm_parse.h"

namespace kavro::providers::lhm::reference {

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

inline Field fieldOf(std::string_view key) {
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

inline std::string* stringField(LHMNode& n, Field f) {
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

inline const char* wantOf(Field f) {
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
class TreeReader {
 public:
  using json = nlohmann::json;

  explicit TreeReader(LHMNode& root) : root_(root) {}

  const std::string& error() const { return error_; }

  bool null() {
    if (skipDepth_ > 0) return true;
    if (frames_.empty()) return true;  // a null document decodes to an empty root
    Frame& top = frames_.back();
    if (top.isArray) {
      top.node->Children.emplace_back();
      return true;
    }
    if (pending_ == Field::kChildren) top.node->Children.clear();
    return true;
  }
  bool boolean(bool) { return scalar("a boolean"); }
  bool number_integer(json::number_integer_t v) {
    if (!expectsID()) return scalar("a number");
    frames_.back().node->ID = v;
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (!expectsID()) return scalar("a number");
    if (v > static_cast<json::number_unsigned_t>(std::numeric_limits<int64_t>::max())) {
      return typeError("a number out of range");
    }
    frames_.back().node->ID = static_cast<int64_t>(v);
    return true;
  }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar("a number"); }
  bool binary(json::binary_t&) { return scalar("binary data"); }

  bool string(json::string_t& v) {
    if (skipDepth_ > 0) return true;
    if (frames_.empty() || frames_.back().isArray) return scalar("a string");
    std::string* dst = stringField(*frames_.back().node, pending_);
    if (dst == nullptr) return scalar("a string");
    *dst = v;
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
      LHMNode* child = &top.node->Children.emplace_back();
      frames_.push_back({child, false});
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
    top.node->Children.clear();  // a repeated key replaces the earlier list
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
    LHMNode* node;
    bool isArray;  // inside node's "Children" list rather than its object
  };

  // Keys whose values are skipped: unknown ones, and an ImageURL that is not
  // a string (the tree's shape never depended on it).
  bool ignored() const { return pending_ == Field::kUnknown || pending_ == Field::kImageURL; }

  bool expectsID() const {
    return skipDepth_ == 0 && !frames_.empty() && !frames_.back().isArray && pending_ == Field::kID;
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
  std::string error_;
};

inline Result<LHMNode> decodeWithNlohmann(std::string_view json) {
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

}  // namespace kavro::providers::lhm::reference
