#include "providers/gpu_lhm_parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "wire/catalogue.h"
#include "wire/utf8.h"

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

// ---- decoding ---------------------------------------------------------------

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

bool equalsIgnoreCase(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerB[i]) return false;
  }
  return true;
}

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

// ---- text rules ---------------------------------------------------------------

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

using wire::spaceAt;

std::optional<double> special(std::string_view s) {
  bool neg = false, signed_ = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    signed_ = true;
    s.remove_prefix(1);
  }
  if (equalsIgnoreCase(s, "inf") || equalsIgnoreCase(s, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (!signed_ && equalsIgnoreCase(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

// Go's rule: an underscore may only stand between two digits (a base prefix
// counts as a digit).
bool underscoreOK(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = lowerAscii(s[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (isDigit(c) || (hex && isHexDigit(c))) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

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

std::vector<const LHMNode*> findGPUs(const LHMNode& root) {
  std::vector<const LHMNode*> gpus;
  std::vector<const LHMNode*> stack{&root};
  while (!stack.empty()) {
    const LHMNode* n = stack.back();
    stack.pop_back();
    if (!n->HardwareID.empty() &&
        (contains(n->HardwareID, "/gpu-") || contains(lowerForMatch(n->Text), "graphics"))) {
      gpus.push_back(n);
    }
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) stack.push_back(&*it);
  }
  return gpus;
}

std::vector<const LHMNode*> extractSensors(const LHMNode& node) {
  std::vector<const LHMNode*> sensors;
  std::vector<const LHMNode*> stack{&node};
  while (!stack.empty()) {
    const LHMNode* n = stack.back();
    stack.pop_back();
    if (!n->SensorID.empty() && !n->Type.empty()) sensors.push_back(n);
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) stack.push_back(&*it);
  }
  return sensors;
}

std::string normalizeMetricName(std::string_view text, std::string_view type) {
  const std::string t = lowerForMatch(type);
  const std::string x = lowerForMatch(text);
  auto has = [&](std::string_view s) { return contains(x, s); };
  if (t == "load") {
    if (has("gpu core")) return "usage";
    if (has("gpu memory")) return "vram_usage";
  } else if (t == "clock") {
    if (has("core")) return "clock";
    if (has("memory")) return "vram_clock";
  } else if (t == "power") {
    if (has("package") || has("chip")) return "power";
  } else if (t == "voltage") {
    if (has("core")) return "voltage";
  } else if (t == "smalldata") {
    if (has("used")) return "vram_used";
    if (has("free")) return "vram_free";
    if (has("total")) return "vram_total";
  } else if (t == "throughput") {
    if (has("pcie")) return "pcie_throughput";
  } else if (t == "temperature") {
    if (has("core") || has("gpu")) return "temp";
  }
  return "";
}

std::string getUnit(std::string_view type) {
  const std::string t = lowerForMatch(type);
  if (t == "load") return "pct";
  if (t == "clock") return "MHz";
  if (t == "power") return "W";
  if (t == "voltage") return "V";
  if (t == "smalldata") return "bytes";
  if (t == "throughput") return "bytes/s";
  if (t == "temperature") return "C";
  return "";
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  std::size_t i = 0, start = 0;
  bool inField = false;
  while (i < s.size()) {
    std::size_t n = spaceAt(s, i);
    if (n > 0) {
      if (inField) fields.push_back(s.substr(start, i - start));
      inField = false;
      i += n;
    } else {
      if (!inField) start = i;
      inField = true;
      ++i;
    }
  }
  if (inField) fields.push_back(s.substr(start));
  return fields;
}

std::string lowerForMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) == 0xE2 && i + 2 < s.size() &&
        static_cast<unsigned char>(s[i + 1]) == 0x84 &&
        static_cast<unsigned char>(s[i + 2]) == 0xAA) {
      out.push_back('k');  // U+212A KELVIN SIGN
      i += 2;
      continue;
    }
    out.push_back(lowerAscii(s[i]));
  }
  return out;
}

std::optional<double> parseGoFloat(std::string_view s) {
  if (auto v = special(s)) return v;

  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && lowerAscii(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  // `digits` gets the number without sign, prefix and underscores, in the
  // form std::from_chars reads. `nd` counts mantissa digits, `dp` is the
  // count before the point and `firstNonZero` the index of the first
  // significant digit: together they tell overflow from underflow.
  std::string digits;
  bool underscores = false, sawDot = false, sawDigits = false;
  long long nd = 0, dp = 0, firstNonZero = -1;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawDot) break;
      sawDot = true;
      dp = nd;
      digits.push_back('.');
      continue;
    }
    if (isDigit(c) || (hex && isHexDigit(c))) {
      sawDigits = true;
      if (c != '0' && firstNonZero < 0) firstNonZero = nd;
      ++nd;
      digits.push_back(c);
      continue;
    }
    break;
  }
  if (!sawDot) dp = nd;
  if (!sawDigits) return std::nullopt;

  long long exp = 0;
  const char expChar = hex ? 'p' : 'e';
  if (i < s.size() && lowerAscii(s[i]) == expChar) {
    digits.push_back(expChar);
    ++i;
    if (i >= s.size()) return std::nullopt;
    int esign = 1;
    if (s[i] == '+' || s[i] == '-') {
      if (s[i] == '-') esign = -1;
      digits.push_back(s[i]);
      ++i;
    }
    if (i >= s.size() || !isDigit(s[i])) return std::nullopt;
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      digits.push_back(s[i]);
      if (exp < 100000) exp = exp * 10 + (s[i] - '0');
    }
    exp *= esign;
  } else if (hex) {
    return std::nullopt;  // a hexadecimal float needs its 'p' exponent
  }
  if (i != s.size()) return std::nullopt;
  if (underscores && !underscoreOK(s)) return std::nullopt;

  double v = 0;
  const char* first = digits.data();
  const char* last = first + digits.size();
  auto [ptr, ec] =
      std::from_chars(first, last, v, hex ? std::chars_format::hex : std::chars_format::general);
  if (ptr != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // The leading digit's place, scaled to the exponent's base, decides.
    const long long scaled = (dp - firstNonZero) * (hex ? 4 : 1) + exp;
    if (firstNonZero >= 0 && scaled > 0) return std::nullopt;  // overflow: a range error
    return neg ? -0.0 : 0.0;                                   // underflow: zero
  }
  if (ec != std::errc()) return std::nullopt;
  return neg ? -v : v;
}

double parseValue(std::string_view text) {
  std::vector<std::string_view> fields = splitFields(text);
  if (fields.empty()) return 0;
  std::string number(fields[0]);
  for (char& c : number) {
    if (c == ',') c = '.';
  }
  std::optional<double> v = parseGoFloat(number);
  if (!v) return 0;
  if (fields.size() < 2) return *v;
  const std::string_view unit = fields[1];
  if (unit == "KB" || unit == "KB/s") return *v * 1024.0;
  if (unit == "MB" || unit == "MB/s") return *v * 1048576.0;
  if (unit == "GB") return *v * 1073741824.0;
  return *v;
}

Result<MetricList> buildMetrics(const LHMNode& root, wire::SystemTime ts) {
  MetricList out;
  const std::vector<const LHMNode*> gpus = findGPUs(root);
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    const std::string device = "gpu" + std::to_string(i);
    for (const LHMNode* s : extractSensors(*gpus[i])) {
      std::string name = normalizeMetricName(s->Text, s->Type);
      if (name.empty()) continue;
      const double value = parseValue(s->Value);
      if (value == 0) {
        // Only a zero the server wrote itself counts; a zero from a text
        // that did not parse is no reading.
        const std::string_view v = s->Value;
        if (v != "0,0" && !v.starts_with("0,0 ")) continue;
      }
      // NaN or infinity cannot be published as a JSON number.
      if (!std::isfinite(value)) continue;
      if (out.size() == kMaxMetrics) {
        return fail("the sensor tree yields more than " + std::to_string(kMaxMetrics) +
                    " GPU metrics");
      }
      wire::Metric& m = out.emplace_back();
      m.Device = device;
      m.Name = std::move(name);
      m.Value = value;
      m.Unit = getUnit(s->Type);
      m.Source = std::string(kSource);
      m.Timestamp = ts;
    }
  }
  return out;
}

namespace {

std::string_view kindFromId(std::string_view id) {
  if (contains(id, "/gpu-")) return "gpu";
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kPrefixes{{
      {"/amdcpu", "cpu"},
      {"/intelcpu", "cpu"},
      {"/cpu", "cpu"},
      {"/motherboard", "mainboard"},
      {"/mainboard", "mainboard"},
      {"/lpc", "mainboard"},
      {"/ram", "memory"},
      {"/vram", "memory"},
      {"/memory", "memory"},
      {"/nvme", "storage"},
      {"/hdd", "storage"},
      {"/nic", "network"},
  }};
  for (const auto& [prefix, kind] : kPrefixes) {
    if (id.starts_with(prefix) && (id.size() == prefix.size() || id[prefix.size()] == '/')) {
      return kind;
    }
  }
  if (id.starts_with("/ssd") || id.starts_with("/ata") || id.starts_with("/scsi")) return "storage";
  return "";
}

std::string_view kindFromIcon(std::string_view url) {
  const size_t slash = url.rfind('/');
  std::string_view file = slash == std::string_view::npos ? url : url.substr(slash + 1);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kIcons{{
      {"cpu.png", "cpu"},
      {"nvidia.png", "gpu"},
      {"ati.png", "gpu"},
      {"amd.png", "gpu"},
      {"intel.png", "gpu"},
      {"mainboard.png", "mainboard"},
      {"ram.png", "memory"},
      {"hdd.png", "storage"},
      {"nic.png", "network"},
  }};
  for (const auto& [icon, kind] : kIcons) {
    if (file == icon) return kind;
  }
  return "";
}

std::string hardwareUnit(std::string_view type) {
  std::string unit = getUnit(type);
  if (!unit.empty()) return unit;
  const std::string t = lowerForMatch(type);
  if (t == "fan") return "rpm";
  if (t == "data") return "bytes";
  if (t == "level" || t == "control" || t == "humidity") return "pct";
  if (t == "current") return "A";
  if (t == "frequency") return "Hz";
  return "";
}

// A reading that parses, scaled by its unit word; nullopt for "-", text
// that is no number, and non-finite numbers.
std::optional<double> hardwareReading(std::string_view text) {
  const auto fields = splitFields(text);
  if (fields.empty()) return std::nullopt;
  std::string first(fields[0]);
  for (char& c : first) {
    if (c == ',') c = '.';
  }
  const auto v = parseGoFloat(first);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  const double scaled = parseValue(text);
  if (!std::isfinite(scaled)) return std::nullopt;
  return scaled;
}

struct Hardware {
  const LHMNode* node;
  std::string_view kind;
};

// Outermost hardware nodes of a known kind, in tree order.
std::vector<Hardware> outermostHardware(const LHMNode& root) {
  std::vector<Hardware> out;
  std::vector<const LHMNode*> stack{&root};
  while (!stack.empty()) {
    const LHMNode* n = stack.back();
    stack.pop_back();
    if (n->SensorID.empty()) {
      if (std::string_view kind = hardwareKind(*n); !kind.empty()) {
        out.push_back({n, kind});
        continue;  // what lies inside belongs to this device
      }
    }
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) stack.push_back(&*it);
  }
  return out;
}

}  // namespace

std::string_view hardwareKind(const LHMNode& node) {
  if (!node.HardwareID.empty()) return kindFromId(node.HardwareID);
  return kindFromIcon(node.ImageURL);
}

bool hasHardwareIds(const LHMNode& root) {
  std::vector<const LHMNode*> stack{&root};
  while (!stack.empty()) {
    const LHMNode* n = stack.back();
    stack.pop_back();
    if (!n->HardwareID.empty()) return true;
    for (const auto& c : n->Children) stack.push_back(&c);
  }
  return false;
}

bool hardwareMode(const std::vector<std::string>& kinds) {
  for (const auto& k : kinds) {
    if (k != "gpu") return true;
  }
  return false;
}

Result<MetricList> buildHardwareMetrics(const LHMNode& root, const std::vector<std::string>& kinds,
                                        wire::SystemTime ts) {
  MetricList out;
  std::map<std::string_view, int> perKind;
  for (const Hardware& hw : outermostHardware(root)) {
    const int index = perKind[hw.kind]++;  // numbered whether listed or not: stable devices
    if (std::find(kinds.begin(), kinds.end(), hw.kind) == kinds.end()) continue;
    const std::string device = std::string(hw.kind) + std::to_string(index);
    std::vector<const LHMNode*> sensors;
    std::vector<std::string> raw;
    std::vector<double> values;
    for (const LHMNode* s : extractSensors(*hw.node)) {
      auto v = hardwareReading(s->Value);
      if (!v) continue;
      sensors.push_back(s);
      raw.push_back(lowerForMatch(s->Type) + " " + s->Text);
      values.push_back(*v);
    }
    if (out.size() + sensors.size() > kMaxMetrics) {
      return fail("the sensor tree yields more than " + std::to_string(kMaxMetrics) + " metrics");
    }
    const auto names = wire::devicePartsFor(raw);
    for (size_t i = 0; i < sensors.size(); ++i) {
      wire::Metric& m = out.emplace_back();
      m.Device = device;
      m.Name = names[i];
      m.Value = values[i];
      m.Unit = hardwareUnit(sensors[i]->Type);
      m.Source = std::string(kSource);
      m.Timestamp = ts;
    }
  }
  return out;
}

}  // namespace kavro::providers::lhm
