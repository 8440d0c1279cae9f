// The page's calls as they reach the application: JSON lines on the headless
// console's input, and the framed stream between the window and its view.
#include <sys/mman.h>

#include "app/bindings.h"
#include "app/bridge.h"
#include "app/console.h"
#include "util/textutil.h"
#include "fuzz/support.h"
#include "os/linux/viewlink.h"

namespace {

// Bindings of every parameter type the real ones take; none has effects.
std::string takeText(std::string s) { return s; }
std::string takeInt(int64_t n) { return std::to_string(n); }
std::string takeInt32(int n) { return std::to_string(n); }
std::string takeBool(bool b) { return b ? "1" : "0"; }
std::string takeList(std::vector<std::string> l) { return "[" + orb::jsonStrList(l) + "]"; }
std::string takeMany(std::string s, int64_t n, bool b, std::vector<std::string> l) {
  return s + std::to_string(n) + (b ? "1" : "0") + std::to_string(l.size());
}
std::string takeNothing() { throw std::runtime_error("refused"); }

void registerFuzzBindings() {
  using namespace orb;
  addBinding("goText", bindFn(takeText));
  addBinding("goInt", bindFn(takeInt));
  addBinding("goInt32", bindFn(takeInt32));
  addBinding("goBool", bindFn(takeBool));
  addBinding("goList", bindFn(takeList));
  addBinding("goMany", bindFn(takeMany));
  addBinding("goThrow", bindFn(takeNothing));
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// The whole console: the input read from a memory file, every answer a line.
void runConsole(const std::string& input) {
  int fd = ::memfd_create("console-in", MFD_CLOEXEC);
  if (fd < 0) return;
  size_t expected = 0;
  for (size_t start = 0; start <= input.size();) {
    size_t nl = input.find('\n', start);
    if (nl == std::string::npos) nl = input.size();
    if (!blank(std::string_view(input).substr(start, nl - start))) ++expected;
    start = nl + 1;
  }
  if (::write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()) || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return;
  }
  char* outBuf = nullptr;
  size_t outLen = 0;
  std::FILE* out = ::open_memstream(&outBuf, &outLen);
  {
    std::unique_ptr<orb::Console> c = orb::makeConsole(fd, out);
    c->host.run();
    orb::stopConsole(*c);
  }
  std::fclose(out);
  ::close(fd);
  std::string output(outBuf, outLen);
  std::free(outBuf);
  size_t lines = 0;
  for (size_t start = 0; start < output.size();) {
    size_t nl = output.find('\n', start);
    FUZZ_CHECK(nl != std::string::npos);
    nlohmann::json line = nlohmann::json::parse(output.substr(start, nl - start), nullptr, false);
    FUZZ_CHECK(line.is_object() && line.contains("call") && (line.contains("ret") != line.contains("error")));
    ++lines;
    start = nl + 1;
  }
  FUZZ_CHECK(lines == expected);
}

// The view link: frames cut at any chunking are the frames cut at once, and
// they are exactly the bytes that were sent.
void checkFrames(const std::string& bytes, size_t chunk) {
  using namespace orb;
  std::string all = bytes;
  std::vector<LinkFrame> once;
  bool wholeOk = linkTakeFrames(all, once);

  std::string buf;
  std::vector<LinkFrame> pieces;
  bool pieceOk = true;
  for (size_t at = 0; at < bytes.size() && pieceOk; at += chunk) {
    buf.append(bytes, at, chunk);
    pieceOk = linkTakeFrames(buf, pieces);
  }
  FUZZ_CHECK(pieceOk == wholeOk && pieces.size() == once.size());
  std::string again;
  for (size_t i = 0; i < once.size(); ++i) {
    FUZZ_CHECK(once[i].kind == pieces[i].kind && once[i].body == pieces[i].body);
    again += linkFrame(once[i].kind, once[i].body);
  }
  FUZZ_CHECK(bytes.compare(0, again.size(), again) == 0);
  if (wholeOk) FUZZ_CHECK(again + all == bytes && buf == all);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orb;
  static const bool registered = (registerFuzzBindings(), true);
  (void)registered;
  std::string input = fuzz::text(data, size);

  std::string name, answer;
  answerCall(input, name, answer);
  callMayWait(input);
  runConsole(input);

  checkFrames(input, 1 + (size ? data[0] % 16 : 0));
  fuzz::Peer p;
  if (fuzz::peerSending(input, p, true)) {
    std::string got;
    FUZZ_CHECK(!linkReceive(p.ours, got));  // the peer has closed
    FUZZ_CHECK(got == input);
  }
  return 0;
}
