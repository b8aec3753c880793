// The Vector document carries configured texts that anyone with access to
// the configuration, the environment or the command line chooses. Whatever
// they hold, the document must parse, each value must read back exactly,
// and no value may add a key to the fixed layout.
#include <fuzzer/FuzzedDataProvider.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "logship/config_gen.h"

namespace {

using kavro::logship::Platform;

const std::string* gDoc = nullptr;  // the document under test, for failure reports

[[noreturn]] void failed(const char* what) {
  std::fprintf(stderr, "fuzz_vector: %s\n", what);
  if (gDoc != nullptr) std::fprintf(stderr, "--- document\n%s---\n", gDoc->c_str());
  std::abort();
}

std::string hex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    char b[4];
    std::snprintf(b, sizeof b, "%02x ", c);
    out += b;
  }
  return out;
}

// A value that read back as something else.
void expectSame(const char* what, const std::string& got, const std::string& want) {
  if (got == want) return;
  std::fprintf(stderr, "fuzz_vector: %s\n  got  %s\n  want %s\n", what, hex(got).c_str(),
               hex(want).c_str());
  failed(what);
}

std::set<std::string> keysOf(const YAML::Node& n) {
  if (!n.IsMap()) failed("a mapping expected");
  std::set<std::string> out;
  for (const auto& kv : n) out.insert(kv.first.as<std::string>());
  return out;
}

void expectKeys(const YAML::Node& n, std::set<std::string> want) {
  if (keysOf(n) != want) failed("unexpected keys");
}

// Vector 0.40 reads "$$" as "$" and "$NAME" as an environment variable; the
// document must hold only the former.
std::string undollar(Platform p, const std::string& s) {
  if (!kavro::logship::vectorInterpolates(p)) return s;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '$') {
      if (i + 1 >= s.size() || s[i + 1] != '$') failed("a lone $ Vector would expand");
      ++i;
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string text(const YAML::Node& n) {
  if (!n.IsScalar()) failed("a value is no scalar");
  return n.as<std::string>();
}

std::string pickValue(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
    return in.PickValueInArray({"",
                                "true",
                                "~",
                                "null",
                                "- x",
                                "a: b",
                                "x #y",
                                "$HOME",
                                "${A}",
                                "\"q\"",
                                "'s'",
                                "|",
                                ">",
                                "&a",
                                "*a",
                                "!!str",
                                "@x",
                                "`x",
                                "%x",
                                "C:\\logs\\*.log",
                                "\\\\host\\share",
                                "../x",
                                "0x1f",
                                ".inf"});
  }
  return in.ConsumeRandomLengthString(48);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const Platform p = in.ConsumeBool() ? Platform::Linux : Platform::Windows;
  kavro::config::Config cfg;
  cfg.EnableLogging = in.ConsumeBool()
                          ? in.PickValueInArray({"docker", "journald", "windows_eventlog",
                                                 "docker, journald", " docker ,,journald", "files"})
                          : in.ConsumeRandomLengthString(24);
  cfg.LoggingFiles.resize(in.ConsumeIntegralInRange<size_t>(0, 3));
  for (auto& f : cfg.LoggingFiles) f = pickValue(in);
  cfg.DockerSocket = pickValue(in);
  cfg.VectorDataDir = pickValue(in);
  cfg.LoggingAPIKey = pickValue(in);
  cfg.LoggingSinkURL = in.ConsumeBool() ? "" : pickValue(in);
  cfg.BrokerURL = pickValue(in);

  auto doc = kavro::logship::GenerateConfig(cfg, p);
  if (!doc) {
    const std::string& why = doc.error().message();
    if (why != "no valid logging sources enabled" && !why.ends_with(" is not valid UTF-8"))
      failed(why.c_str());
    return 0;
  }
  gDoc = &*doc;
  YAML::Node loaded;
  try {
    loaded = YAML::Load(*doc);
  } catch (const YAML::Exception& e) {
    failed(e.what());
  }
  const YAML::Node& root = loaded;  // const: lookups must not add keys

  expectKeys(root, {"data_dir", "sources", "transforms", "sinks"});
  expectSame("data_dir", undollar(p, text(root["data_dir"])),
             kavro::logship::joinPath(p, cfg.VectorDataDir, "data"));

  // Sources: the kinds chosen, each with its own fixed options.
  const std::string eventLog = p == Platform::Linux ? "journald" : "windows_eventlog";
  std::set<std::string> sources = keysOf(root["sources"]);
  std::vector<std::string> transforms;
  for (const std::string& s : {eventLog, std::string("docker"), std::string("files")}) {
    if (sources.erase(s) == 1) transforms.push_back("normalize_" + (s == "files" ? "file" : s));
  }
  if (!sources.empty()) failed("unknown source");
  const YAML::Node src = root["sources"];
  if (src[eventLog]) {
    expectKeys(src[eventLog], p == Platform::Linux ? std::set<std::string>{"type"}
                                                   : std::set<std::string>{"type", "channels"});
  }
  if (src["docker"]) {
    expectKeys(src["docker"], {"type", "docker_host"});
    const std::string want = kavro::logship::dockerHostValue(cfg.DockerSocket);
    const YAML::Node host = src["docker"]["docker_host"];
    if (want.empty() ? !host.IsNull() : undollar(p, text(host)) != want) {
      expectSame("docker_host", host.IsNull() ? "(null)" : undollar(p, text(host)), want);
    }
  }
  if (src["files"].IsDefined() != !cfg.LoggingFiles.empty()) failed("files source");
  if (src["files"]) {
    expectKeys(src["files"], {"type", "include", "read_from"});
    const YAML::Node inc = src["files"]["include"];
    if (!inc.IsSequence() || inc.size() != cfg.LoggingFiles.size()) failed("include list");
    for (size_t i = 0; i < inc.size(); ++i) {
      expectSame("include entry", undollar(p, text(inc[i])), cfg.LoggingFiles[i]);
    }
  }

  const std::set<std::string> wantTransforms(transforms.begin(), transforms.end());
  expectKeys(root["transforms"], wantTransforms);
  for (const auto& t : transforms) expectKeys(root["transforms"][t], {"type", "inputs", "source"});

  // The sink: fixed options, the address and key read back exactly.
  expectKeys(root["sinks"], {"kavro_ingest"});
  const YAML::Node sink = root["sinks"]["kavro_ingest"];
  std::set<std::string> sinkKeys = {"type",     "inputs",  "uri",   "method",
                                    "encoding", "framing", "buffer"};
  if (!cfg.LoggingAPIKey.empty()) sinkKeys.insert("request");
  expectKeys(sink, sinkKeys);
  expectKeys(sink["encoding"], {"codec"});
  expectKeys(sink["framing"], {"method"});
  expectKeys(sink["buffer"], {"type", "max_size", "when_full"});
  if (!sink["inputs"].IsSequence() || sink["inputs"].size() != transforms.size())
    failed("sink inputs");
  for (size_t i = 0; i < transforms.size(); ++i) {
    if (text(sink["inputs"][i]) != transforms[i]) failed("sink input");
  }
  expectSame("uri", undollar(p, text(sink["uri"])), kavro::logship::ingestAddress(cfg));
  if (!cfg.LoggingSinkURL.empty() && undollar(p, text(sink["uri"])) != cfg.LoggingSinkURL)
    failed("uri is not the sink URL");
  if (!cfg.LoggingAPIKey.empty()) {
    expectKeys(sink["request"], {"headers"});
    expectKeys(sink["request"]["headers"], {"Authorization"});
    expectSame("Authorization", undollar(p, text(sink["request"]["headers"]["Authorization"])),
               "Bearer " + cfg.LoggingAPIKey);
  }
  return 0;
}
