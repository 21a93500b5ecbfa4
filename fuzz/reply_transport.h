#pragma once
// A device that answers whatever the fuzzer's input says: each command takes a control byte (how
// many reply bytes come, whether it ends in CHECK CONDITION and with how much sense data), then
// those bytes. Once the input is used up, every command succeeds with nothing transferred.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/scsi/scsi_transport.h"

namespace lumen::fuzz {

namespace scsi = lumen::scsi;

class ReplyTransport : public scsi::ScsiTransport {
 public:
  explicit ReplyTransport(std::span<const std::uint8_t> input) : input_(input) {}
  // Moves the reading position of another transport over the same input along with this one.
  ReplyTransport(std::span<const std::uint8_t> input, std::size_t* shared)
      : input_(input), pos_(*shared), shared_(shared) {}
  ~ReplyTransport() override {
    if (shared_) *shared_ = pos_;
  }

  scsi::ScsiCommandResult Execute(std::span<const std::uint8_t>, std::span<std::uint8_t> data,
                                  scsi::DataDirection direction, std::chrono::milliseconds) override {
    scsi::ScsiCommandResult r;
    const std::uint8_t control = Take(1).empty() ? 0 : input_[pos_ - 1];
    const std::size_t length = control & 0x3f;  // how many reply bytes the device sends
    auto reply = Take(std::min(length * 4, data.size()));
    if (direction == scsi::DataDirection::kIn) {
      std::fill(data.begin(), data.end(), 0);
      std::copy(reply.begin(), reply.end(), data.begin());
    }
    r.residual = static_cast<int>(data.size() - reply.size());
    if (control & 0x80) {
      r.scsiStatus = scsi::kStatusCheckCondition;
      auto sense = Take(control & 0x40 ? 32 : 8);
      r.sense.assign(sense.begin(), sense.end());
      (void)scsi::SummariseSense(r.sense);
      (void)r.Describe();
      return r;
    }
    r.ok = true;
    return r;
  }

 private:
  std::span<const std::uint8_t> Take(std::size_t n) {
    n = std::min(n, input_.size() - pos_);
    auto piece = input_.subspan(pos_, n);
    pos_ += n;
    return piece;
  }
  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
  std::size_t* shared_ = nullptr;
};

}  // namespace lumen::fuzz
