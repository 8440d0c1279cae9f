// Discord's IPC replies: frames cut from a byte stream, read from a local
// socket holding the peer's bytes, and the names we put into activity frames.
#include "fuzz/support.h"
#include "system/discord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orb;
  std::string bytes = fuzz::text(data, size);

  // A stream of frames, as many as parse whole.
  std::string_view rest = bytes;
  for (int n = 0; n < 64; ++n) {
    DcFrame f = dcDecodeFrame(rest);
    dcReplyIsError(f);
    if (f.status == DcFrameStatus::shortRead || f.status == DcFrameStatus::tooLong) break;
    FUZZ_CHECK(f.used >= kDcHeaderSize && f.used <= rest.size());
    if (f.status != DcFrameStatus::ok) FUZZ_CHECK(f.body.is_null());
    rest.remove_prefix(f.used);
  }

  // The socket reader gives what the decoder gives, or nothing when the frame
  // is not there whole or announces too much.
  DcFrame whole = dcDecodeFrame(bytes);
  fuzz::Peer p;
  if (fuzz::peerSending(bytes, p, true)) {
    std::optional<DcFrame> read = dcReadResp(p.ours);
    bool complete = whole.status != DcFrameStatus::shortRead && whole.status != DcFrameStatus::tooLong;
    FUZZ_CHECK(read.has_value() == complete);
    if (read) FUZZ_CHECK(read->status == whole.status && read->op == whole.op && read->body == whole.body);
  }

  // The bytes as a payload of ours.
  if (bytes.size() <= kDcMaxPayload) {
    DcFrame back = dcDecodeFrame(dcEncodeFrame(kDcOpFrame, bytes));
    FUZZ_CHECK(back.op == kDcOpFrame && back.used == kDcHeaderSize + bytes.size());
    FUZZ_CHECK((back.status == DcFrameStatus::ok) == (!bytes.empty() && fuzz::parses(bytes)));
  }

  // A server name from outside the page's control still makes one JSON frame.
  auto [details, state] = dcTexts("connected", bytes);
  DcActivity a{details, state, 1, true};
  FUZZ_CHECK(fuzz::parses(dcSetActivityPayload(&a, 42, 7)));
  return 0;
}
