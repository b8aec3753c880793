// The Vector document: whole golden texts per platform, its YAML structure,
// the choice of sources, and values that YAML or Vector would misread.
#include "logship/config_gen.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "logship/logship.h"

namespace kavro::logship {
namespace {

using config::Config;

const char* platformName(Platform p) { return p == Platform::Windows ? "windows" : "linux"; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Golden {
  std::string name;
  Config cfg;
};

std::vector<Golden> goldens() {
  Config dockerJournal;
  dockerJournal.EnableLogging = "docker,journald";
  dockerJournal.LoggingFiles = {"C:\\logs\\app\\*.log"};

  Config filesOnly;
  filesOnly.LoggingFiles = {"/var/log/syslog", "/var/log/app/*.log"};
  filesOnly.LoggingSinkURL = "https://ingest.example.com/api/logs/ingest";
  filesOnly.VectorDataDir = "/var/lib/kavro/vector";

  Config all;
  all.EnableLogging = "windows_eventlog,docker,journald";
  all.LoggingFiles = {"/srv/app/logs/*.log"};
  all.LoggingAPIKey = "kv_live_8f3a2b1c";
  all.BrokerURL = "ssl://mqtt.example.net:8883";
  all.DockerSocket = "npipe:////./pipe/docker_engine";
  all.VectorDataDir = "./state/vector/";
  return {
      {"docker_journald_file", dockerJournal}, {"files_only", filesOnly}, {"all_kinds_key", all}};
}

// Golden documents are compared whole. Run with KAVRO_UPDATE_GOLDEN=1 to
// rewrite them after an intended change, then review the diff.
TEST(ConfigGenGolden, DocumentsMatchWhole) {
  const bool update = std::getenv("KAVRO_UPDATE_GOLDEN") != nullptr;
  for (const auto& g : goldens()) {
    for (Platform p : {Platform::Linux, Platform::Windows}) {
      const std::string path =
          std::string(KAVRO_TESTDATA) + "/vector/" + g.name + "." + platformName(p) + ".yaml";
      auto doc = GenerateConfig(g.cfg, p);
      ASSERT_TRUE(doc.has_value()) << g.name;
      if (update) {
        std::ofstream(path, std::ios::binary) << *doc;
        continue;
      }
      EXPECT_EQ(*doc, readFile(path)) << path;
    }
  }
}

// Every component at its level, in its order, with the expected options.
TEST(ConfigGenStructure, ParsesWithComponentsAtTheirLevels) {
  for (const auto& g : goldens()) {
    for (Platform p : {Platform::Linux, Platform::Windows}) {
      SCOPED_TRACE(g.name + "/" + platformName(p));
      auto doc = GenerateConfig(g.cfg, p);
      ASSERT_TRUE(doc.has_value());
      YAML::Node root = YAML::Load(*doc);
      ASSERT_TRUE(root.IsMap());
      std::vector<std::string> top;
      for (auto it : root) top.push_back(it.first.as<std::string>());
      EXPECT_EQ(top, (std::vector<std::string>{"data_dir", "sources", "transforms", "sinks"}));
      EXPECT_TRUE(root["data_dir"].IsScalar());

      std::vector<std::string> sources, transforms;
      for (auto it : root["sources"]) {
        sources.push_back(it.first.as<std::string>());
        EXPECT_TRUE(it.second["type"].IsScalar());
      }
      for (auto it : root["transforms"]) {
        const std::string name = it.first.as<std::string>();
        transforms.push_back(name);
        EXPECT_EQ(it.second["type"].as<std::string>(), "remap");
        ASSERT_TRUE(it.second["inputs"].IsSequence());
        EXPECT_EQ("normalize_" + it.second["inputs"][0].as<std::string>(),
                  name == "normalize_file" ? "normalize_files" : name);
        const std::string src = it.second["source"].as<std::string>();
        EXPECT_TRUE(src.starts_with("# Timestamp\n"));
        EXPECT_TRUE(src.ends_with("}\n") && !src.ends_with("\n\n")) << "clipped block";
      }
      const YAML::Node sink = root["sinks"]["kavro_ingest"];
      ASSERT_TRUE(sink.IsMap());
      std::vector<std::string> sinkInputs;
      for (auto in : sink["inputs"]) sinkInputs.push_back(in.as<std::string>());
      EXPECT_EQ(sinkInputs, transforms) << "sink inputs follow the transform order";
      EXPECT_EQ(sink["buffer"]["max_size"].as<long>(), 536870912);
      EXPECT_EQ(sink["encoding"]["codec"].as<std::string>(), "json");
      EXPECT_EQ(sink["framing"]["method"].as<std::string>(), "newline_delimited");
      EXPECT_EQ(bool(sink["request"]), !g.cfg.LoggingAPIKey.empty());
      if (!g.cfg.LoggingAPIKey.empty()) {
        EXPECT_EQ(sink["request"]["headers"]["Authorization"].as<std::string>(),
                  "Bearer " + g.cfg.LoggingAPIKey);
      }
      if (sources.back() == "files") {
        std::vector<std::string> include;
        for (auto f : root["sources"]["files"]["include"]) include.push_back(f.as<std::string>());
        EXPECT_EQ(include, g.cfg.LoggingFiles) << "paths read back exactly";
      }
    }
  }
}

std::vector<std::string> sourceNames(const std::string& doc) {
  std::vector<std::string> out;
  for (auto it : YAML::Load(doc)["sources"]) out.push_back(it.first.as<std::string>());
  return out;
}

TEST(ConfigGenSources, ChosenByFirstNamingEntryFilesLast) {
  struct Case {
    std::string enable;
    bool files;
    std::vector<std::string> windows, linux;
  };
  const std::vector<Case> cases = {
      {"docker,journald",
       true,
       {"docker", "windows_eventlog", "files"},
       {"docker", "journald", "files"}},
      {"journald,windows_eventlog", false, {"windows_eventlog"}, {"journald"}},
      {"docker,docker", false, {"docker"}, {"docker"}},
      {" docker ,, ,", false, {"docker"}, {"docker"}},
      {"", true, {"files"}, {"files"}},
      {"files", true, {"files"}, {"files"}},
      {"Docker,windows_eventlog", false, {"windows_eventlog"}, {"journald"}},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.EnableLogging = c.enable;
    if (c.files) cfg.LoggingFiles = {"/x.log"};
    for (Platform p : {Platform::Windows, Platform::Linux}) {
      auto doc = GenerateConfig(cfg, p);
      ASSERT_TRUE(doc.has_value()) << c.enable;
      EXPECT_EQ(sourceNames(*doc), p == Platform::Windows ? c.windows : c.linux) << c.enable;
    }
  }
}

// No document at all rather than one that says something else: no source,
// or a value YAML text cannot hold (any \x escape would read back as a
// different character).
TEST(ConfigGenSources, RefusedSettingsAreErrors) {
  struct Case {
    std::string enable;
    void (*set)(Config&);
    std::string error;
  };
  const std::string none = "no valid logging sources enabled";
  const std::vector<Case> cases = {
      {"", nullptr, none},
      {"Docker", nullptr, none},
      {" , ,", nullptr, none},
      {"files", nullptr, none},
      {"syslog", nullptr, none},
      {"", [](Config& c) { c.LoggingFiles = {"/var/log/caf\xe9.log"}; },
       "logging_files is not valid UTF-8"},
      {"", [](Config& c) { c.LoggingFiles = {"\xff\xbf\xbf"}; },
       "logging_files is not valid UTF-8"},
      {"docker", [](Config& c) { c.LoggingAPIKey = "k\xff"; },
       "logging_api_key is not valid UTF-8"},
      {"docker", [](Config& c) { c.VectorDataDir = "\xc3"; }, "vector_data_dir is not valid UTF-8"},
      {"docker", [](Config& c) { c.DockerSocket = "/run/\xed\xa0\x80"; },
       "docker_socket is not valid UTF-8"},
      {"docker", [](Config& c) { c.LoggingSinkURL = "http://h/\x80"; },
       "logging_sink_url is not valid UTF-8"},
      {"docker", [](Config& c) { c.BrokerURL = "tcp://h\xfe:1883"; },
       "broker_url is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.EnableLogging = c.enable;
    if (c.set != nullptr) c.set(cfg);
    for (Platform p : {Platform::Windows, Platform::Linux}) {
      auto doc = GenerateConfig(cfg, p);
      ASSERT_FALSE(doc.has_value()) << c.error;
      EXPECT_EQ(doc.error().message(), c.error);
    }
  }
}

TEST(ConfigGenValues, DockerHost) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/var/run/docker.sock", "unix:///var/run/docker.sock"},
      {"./docker.sock", "unix://./docker.sock"},
      {"unix:///run/docker.sock", "unix:///run/docker.sock"},
      {"tcp://10.0.0.2:2375", "tcp://10.0.0.2:2375"},
      {"npipe:////./pipe/docker_engine", "npipe:////./pipe/docker_engine"},
      {"C:\\docker\\engine", "C:\\docker\\engine"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(dockerHostValue(in), want) << in;

  Config cfg;
  cfg.EnableLogging = "docker";
  cfg.DockerSocket = "";
  auto doc = GenerateConfig(cfg, Platform::Linux);
  ASSERT_TRUE(doc.has_value());
  EXPECT_NE(doc->find("    docker_host:\n"), std::string::npos);
  EXPECT_TRUE(YAML::Load(*doc)["sources"]["docker"]["docker_host"].IsNull());
}

TEST(ConfigGenValues, IngestAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tcp://localhost:1883", "http://localhost/api/logs/ingest"},
      {"ssl://broker.lan:8883", "http://broker.lan/api/logs/ingest"},
      {"broker.lan:1883", "http://localhost/api/logs/ingest"},
      {"tcp://:1883", "http://localhost/api/logs/ingest"},
      {"ws://broker.lan/mqtt", "http://broker.lan/mqtt/api/logs/ingest"},
      {"tcp://[fd00::5]:1883", "http://[fd00::5]/api/logs/ingest"},
      // The host comes after any user information, whether or not the
      // address parses.
      {"mqtts://agent:s3cret@broker.example.net:8883", "http://broker.example.net/api/logs/ingest"},
      {"tcp://agent@broker.lan:1883", "http://broker.lan/api/logs/ingest"},
      {"tcp://agent:pa/ss@broker.lan:1883", "http://broker.lan/api/logs/ingest"},
      {"tcp://agent:p@ss:w@broker.lan:1883", "http://broker.lan/api/logs/ingest"},
      {"ssl://agent:s3cret@[fd00::5]:8883", "http://[fd00::5]/api/logs/ingest"},
      {"agent:s3cret@broker.lan:1883", "http://localhost/api/logs/ingest"},
      {"tcp://n1.lan:1883,tcp://agent:s3cret@n2.lan:1883", "http://n1.lan/api/logs/ingest"},
  };
  for (const auto& [broker, want] : cases) {
    Config cfg;
    cfg.BrokerURL = broker;
    EXPECT_EQ(ingestAddress(cfg), want) << broker;
  }
  Config cfg;
  cfg.LoggingSinkURL = "https://logs.example.com:9443/in";
  EXPECT_EQ(ingestAddress(cfg), "https://logs.example.com:9443/in");
}

// A broker address with credentials: the document's sink is the broker's
// host, and the key bound for it in clear over the network is worth a line.
TEST(ConfigGenValues, DerivedSinkAfterCredentialsAndItsWarning) {
  Config cfg;
  cfg.EnableLogging = "docker";
  cfg.BrokerURL = "mqtts://agent:s3cret@broker.example.net:8883";
  cfg.LoggingAPIKey = "the-key";
  for (Platform p : {Platform::Linux, Platform::Windows}) {
    SCOPED_TRACE(platformName(p));
    auto doc = GenerateConfig(cfg, p);
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    EXPECT_EQ(YAML::Load(*doc)["sinks"]["kavro_ingest"]["uri"].as<std::string>(),
              "http://broker.example.net/api/logs/ingest");
    EXPECT_EQ(doc->find("s3cret"), std::string::npos);
    EXPECT_EQ(doc->find("agent"), std::string::npos);
  }
  EXPECT_EQ(sinkWarning(cfg).value_or(""),
            "logging: warning: the log sink http://broker.example.net/api/logs/ingest is derived "
            "from broker_url and is plain HTTP: the logging_api_key and every log line cross the "
            "network unencrypted; set logging_sink_url to an https:// address");

  struct Case {
    std::string broker, sink, key;
    bool warned;
  };
  const Case cases[] = {
      {"tcp://agent@broker.lan:1883", "", "k", true},
      {"ws://broker.lan:80/mqtt", "", "k", true},
      {"tcp://agent@broker.lan:1883", "", "", false},               // no key, nothing to give away
      {"tcp://broker.lan:1883", "http://logs.lan/in", "k", false},  // the operator's choice
      {"tcp://localhost:1883", "", "k", false},
      {"tcp://agent:s3cret@LocalHost:1883", "", "k", false},
      {"tcp://127.0.0.53:1883", "", "k", false},
      {"tcp://[::1]:1883", "", "k", false},
      {"broker.lan:1883", "", "k", false},  // no scheme: localhost
      {"tcp://127.0.0.1.example.net:1883", "", "k", true},
  };
  for (const Case& c : cases) {
    Config k;
    k.BrokerURL = c.broker;
    k.LoggingSinkURL = c.sink;
    k.LoggingAPIKey = c.key;
    EXPECT_EQ(sinkWarning(k).has_value(), c.warned) << c.broker << " " << c.sink;
  }
}

TEST(ConfigGenValues, DataDirByPlatformRules) {
  struct Case {
    std::string dir, windows, linux;
  };
  const std::vector<Case> cases = {
      {".vector", ".vector\\data", ".vector/data"},
      {"", "data", "data"},
      {"./a/../b/", "b\\data", "b/data"},
      {"C:/ProgramData/kavro", "C:\\ProgramData\\kavro\\data", "C:/ProgramData/kavro/data"},
      {"\\\\srv\\share\\v", "\\\\srv\\share\\v\\data", "\\\\srv\\share\\v/data"},
      {"/../x", "\\x\\data", "/x/data"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinPath(Platform::Windows, c.dir, "data"), c.windows) << c.dir;
    EXPECT_EQ(joinPath(Platform::Linux, c.dir, "data"), c.linux) << c.dir;
  }
}

TEST(ConfigGenValues, ScalarForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".vector\\data", ".vector\\data"},
      {"unix:///var/run/docker.sock", "unix:///var/run/docker.sock"},
      {"http://localhost/api/logs/ingest", "http://localhost/api/logs/ingest"},
      {"/data/a: b", "\"/data/a: b\""},
      {"/data/a #b", "\"/data/a #b\""},
      {"#x", "\"#x\""},
      {"*ref", "\"*ref\""},
      {"true", "\"true\""},
      {"123", "\"123\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\nb", "\"a\\nb\""},
      {"a:", "\"a:\""},
      {"$HOME/x", "$$HOME/x"},
      {"tab\there", "\"tab\\there\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(yamlScalar(in, true), want) << in;
  EXPECT_EQ(yamlScalar("$HOME/x", false), "$HOME/x");
  EXPECT_EQ(yamlScalar("a $b: c", false), "\"a $b: c\"");
}

TEST(ConfigGenValues, QuotedEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\logs\\*.log", "C:\\\\logs\\\\*.log"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"\a\b\f\n\r\t\v", "\\a\\b\\f\\n\\r\\t\\v"},
      {std::string("\x01\x1f\x7f", 3), "\\x01\\x1f\\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xc2\x85|\xe2\x80\xa8|\xef\xbb\xbf", "\\u0085|\\u2028|\\ufeff"},
      {"\xf3\xa0\x80\x81", "\\U000e0001"},
      {"\xff\xbf\xbf", "\\xff\\xbf\\xbf"},  // no lead byte, not U+FFFF
      {"$PATH", "$$PATH"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(yamlQuotedBody(in, true), want) << in;
  EXPECT_EQ(yamlQuotedBody("$PATH\\", false), "$PATH\\\\");
}

// Hostile settings keep the document's shape and read back exactly (the
// Linux release's Vector turns "$$" back into "$" when it loads the file;
// the Windows release does not interpolate at all).
TEST(ConfigGenValues, HostileValuesReadBackExactly) {
  Config cfg;
  cfg.EnableLogging = "docker";
  cfg.LoggingAPIKey = "k\"ey\\with\nline: break";
  cfg.VectorDataDir = "/tmp/a: b #c";
  cfg.DockerSocket = "tcp://h:1/\"x\n  evil: 1";
  cfg.LoggingSinkURL = "http://h/?a=1 #frag\nsinks: {}";
  cfg.LoggingFiles = {"/var/log/$USER/*.log", "a\"]\n- x"};
  for (Platform p : {Platform::Linux, Platform::Windows}) {
    auto doc = GenerateConfig(cfg, p);
    ASSERT_TRUE(doc.has_value());
    YAML::Node root = YAML::Load(*doc);
    auto unDollar = [p](std::string s) {
      if (!vectorInterpolates(p)) return s;
      for (size_t i = s.find("$$"); i != std::string::npos; i = s.find("$$", i + 1)) s.erase(i, 1);
      return s;
    };
    EXPECT_EQ(root.size(), 4u);
    EXPECT_EQ(root["sources"].size(), 2u);
    EXPECT_EQ(root["sources"]["docker"].size(), 2u);
    EXPECT_EQ(root["sinks"].size(), 1u);
    EXPECT_EQ(root["sinks"]["kavro_ingest"].size(), 8u);
    EXPECT_EQ(unDollar(root["data_dir"].as<std::string>()), joinPath(p, cfg.VectorDataDir, "data"));
    EXPECT_EQ(root["sources"]["docker"]["docker_host"].as<std::string>(), cfg.DockerSocket);
    EXPECT_EQ(root["sinks"]["kavro_ingest"]["uri"].as<std::string>(), cfg.LoggingSinkURL);
    EXPECT_EQ(
        root["sinks"]["kavro_ingest"]["request"]["headers"]["Authorization"].as<std::string>(),
        "Bearer " + cfg.LoggingAPIKey);
    std::vector<std::string> include;
    for (auto f : root["sources"]["files"]["include"])
      include.push_back(unDollar(f.as<std::string>()));
    EXPECT_EQ(include, cfg.LoggingFiles);
  }
}

TEST(ConfigGenDisplay, MasksOnlyTheKey) {
  Config cfg;
  cfg.EnableLogging = "docker";
  cfg.LoggingAPIKey = "a-rather-long-secret-key-value";
  auto real = GenerateConfig(cfg, hostPlatform(), false);
  auto shown = displayConfig(cfg);
  ASSERT_TRUE(real && shown);
  EXPECT_EQ(shown->find(cfg.LoggingAPIKey), std::string::npos);
  std::string expected = *real;
  expected.replace(expected.find(cfg.LoggingAPIKey), cfg.LoggingAPIKey.size(), kKeyMask);
  EXPECT_EQ(*shown, expected);
  EXPECT_NE(shown->find("        Authorization: \"Bearer ********\"\n"), std::string::npos);

  cfg.LoggingAPIKey.clear();
  auto noKey = displayConfig(cfg);
  ASSERT_TRUE(noKey);
  EXPECT_EQ(noKey->find("request:"), std::string::npos);
  EXPECT_EQ(*noKey, *GenerateConfig(cfg));
}

TEST(ConfigGenDisplay, SameTextOnEveryCall) {
  Config cfg = goldens()[2].cfg;
  EXPECT_EQ(*GenerateConfig(cfg), *GenerateConfig(cfg));
}

}  // namespace
}  // namespace kavro::logship
