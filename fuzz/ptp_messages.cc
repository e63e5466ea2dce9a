// PTP version 1 message decoding: each input is one received datagram,
// decoded as its control field says; a management request is answered as
// the engine would, from a clock with a foreign master table.
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "timestamp/ptp/clock_data.h"
#include "timestamp/ptp/messages.h"

namespace ptp = qv::ptp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > ptp::kPtpBufferSize) return 0;
  qvfuzz::Bytes datagram(data, data + size);
  ptp::PtpHeader header{};
  ptp::decodeHeader(datagram.data(), datagram.size(), header);
  switch (header.control) {
    case ptp::kControlSync:
    case ptp::kControlDelayReq: {
      ptp::SyncBody body{};
      ptp::decodeSync(datagram.data(), datagram.size(), body);
      break;
    }
    case ptp::kControlFollowUp: {
      ptp::FollowUpBody body{};
      ptp::decodeFollowUp(datagram.data(), datagram.size(), body);
      break;
    }
    case ptp::kControlDelayResp: {
      ptp::DelayRespBody body{};
      ptp::decodeDelayResp(datagram.data(), datagram.size(), body);
      break;
    }
    case ptp::kControlManagement: {
      ptp::ManagementMessage request{};
      ptp::decodeManagement(datagram.data(), datagram.size(), request);
      ptp::MasterCandidate foreign[5]{};
      ptp::ClockData clock{};
      clock.foreignMasters = foreign;
      clock.foreignCapacity = 5;
      clock.defaults.numberOfForeignRecords = 3;
      // The buffer is exactly the send buffer, so a write past it is caught.
      qvfuzz::Bytes response(ptp::kPtpBufferSize);
      ptp::packHeaderTemplate(response.data(), clock);
      const size_t length = ptp::packManagementResponse(response.data(), header, request, clock);
      QV_FUZZ_CHECK(length <= ptp::kPtpBufferSize);
      break;
    }
    default:
      break;
  }
  return 0;
}
