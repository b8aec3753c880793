// Placeholder until the log shipper lands.
#include "logship/logship.h"

namespace kavro::logship {
namespace {
class NoShipper : public Shipper {
 public:
  Status Start(Context&) override { return {}; }
  void Stop() override {}
};
}  // namespace
std::unique_ptr<Shipper> newShipper(const config::Config&) { return std::make_unique<NoShipper>(); }
Result<std::string> displayConfig(const config::Config&) { return fail("no sources configured"); }
}  // namespace kavro::logship
