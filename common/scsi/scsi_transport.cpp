/*
 * Decodes and builds SCSI sense data and turns a pass-through result into one log line. Describe
 * takes the key, ASC and ASCQ from SummariseSense, and PermissionDenied looks only at the error
 * code of a failed open.
 */
#include "common/scsi/scsi_transport.h"

#include <cerrno>
#include <cstdio>

namespace lumen::scsi {

SenseSummary SummariseSense(std::span<const std::uint8_t> sense) {
  SenseSummary s;
  if (sense.empty()) return s;
  // The top bit of byte 0 is masked off, so 0xF0 reads as 0x70, which is fixed format. Any other
  // response code leaves key, asc and ascq at zero.
  const std::uint8_t code = sense[0] & 0x7F;
  if (code == 0x72 || code == 0x73) {  // descriptor format
    if (sense.size() > 1) s.key = sense[1] & 0x0F;
    if (sense.size() > 2) s.asc = sense[2];
    if (sense.size() > 3) s.ascq = sense[3];
  } else if (code == 0x70 || code == 0x71) {  // fixed format
    // Each field is read only when the buffer reaches it. For example, 3 bytes of fixed-format
    // sense yield a key while asc and ascq stay zero.
    if (sense.size() > 2) s.key = sense[2] & 0x0F;
    if (sense.size() > 12) s.asc = sense[12];
    if (sense.size() > 13) s.ascq = sense[13];
  }
  return s;
}

std::vector<std::uint8_t> FixedSense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  std::vector<std::uint8_t> sense(18, 0);
  sense[0] = 0x70;
  sense[2] = key & 0x0F;
  // An additional length of 10 counts bytes 8 to 17, which makes the 18-byte total.
  sense[7] = 10;  // additional sense length
  sense[12] = asc;
  sense[13] = ascq;
  return sense;
}

std::string ScsiCommandResult::Describe() const {
  char line[160];
  const SenseSummary s = SummariseSense(sense);
  std::snprintf(line, sizeof line,
                "ok = %d, errno = %d, status = 0x%02x, host = 0x%04x, driver = 0x%04x, "
                "resid = %d, sense key = 0x%x, asc = 0x%02x, ascq = 0x%02x",
                ok ? 1 : 0, systemError, scsiStatus, hostStatus, driverStatus, residual, s.key,
                s.asc, s.ascq);
  std::string out = line;
  if (!sense.empty()) {
    out += ", sense =";
    for (std::uint8_t b : sense) {
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02x", b);
      out += hex;
    }
  }
  return out;
}

bool PermissionDenied(const OpenedTransport& opened) {
  return opened.code() == EACCES || opened.code() == EPERM;
}

}  // namespace lumen::scsi
