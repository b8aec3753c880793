// The offline store reads its segment and acknowledgement files back after
// crashes, full disks and people: any bytes must scan without reading past
// them, and what the scan keeps must be exactly what the writer would have
// produced for those messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/segment_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavro::store;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const SegmentScan scan = scanSegment(bytes);
  if (scan.validBytes > bytes.size()) std::abort();
  if (scan.damage == Damage::kNone && !scan.messages.empty() && scan.validBytes != bytes.size()) {
    std::abort();
  }
  if (!scan.messages.empty()) {
    // The sound prefix re-encodes to the same bytes.
    std::string again(bytes.substr(0, kHeaderSize));
    for (const auto& m : scan.messages) {
      encodeRecord(again, m.seq, m.appendedMs, m.topic, m.payload, scan.version);
    }
    if (again != bytes.substr(0, scan.validBytes)) std::abort();
    for (size_t i = 1; i < scan.messages.size(); ++i) {
      if (scan.messages[i].seq <= scan.messages[i - 1].seq) std::abort();
    }
  }
  const AckState ack = scanAck(bytes);
  if (ack.slot >= 0 &&
      encodeAckSlot(ack.acked, ack.counter) !=
          bytes.substr(static_cast<size_t>(ack.slot) * kAckSlotSize, kAckSlotSize)) {
    std::abort();
  }
  return 0;
}
